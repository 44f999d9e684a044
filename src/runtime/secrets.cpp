// Masking the secrets an address can carry.
#include "runtime/secrets.h"

namespace {

// The query items, each "name=value" shown as "name=******"; an item without a
// name is a value of its own.
void AppendMaskedQuery(std::string &out, std::string_view query)
{
    while (true) {
        size_t end = query.find('&');
        std::string_view item = query.substr(0, end);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            out.append(item.substr(0, eq + 1));
            out += UPDATE_SECRET_MASK;
        } else if (!item.empty()) {
            out += UPDATE_SECRET_MASK;
        }
        if (end == std::string_view::npos) return;
        out += '&';
        query.remove_prefix(end + 1);
    }
}

}  // namespace

std::string UPDATE_MaskUrl(std::string_view url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos) authEnd = url.size();

    std::string out(url.substr(0, authStart));
    std::string_view authority = url.substr(authStart, authEnd - authStart);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        size_t colon = userInfo.find(':');
        out.append(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            out += ':';
            out += UPDATE_SECRET_MASK;
        }
        authority.remove_prefix(at);  // from the '@' on
    }
    out.append(authority);

    std::string_view rest = url.substr(authEnd);
    size_t question = rest.substr(0, rest.find('#')).find('?');  // a '?' in the fragment starts no query
    if (question == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, question + 1));
    std::string_view query = rest.substr(question + 1);
    size_t hash = query.find('#');
    AppendMaskedQuery(out, query.substr(0, hash));
    if (hash != std::string_view::npos) out.append(query.substr(hash));
    return out;
}
