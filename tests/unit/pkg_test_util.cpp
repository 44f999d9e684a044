// The update log read back as entries; out of the header so that <regex> is
// compiled once.
#include "pkg_test_util.h"

#include <regex>

namespace pkgtest {

std::vector<std::string> LogCapture::Entries() const
{
    std::string text = ReadAll(path_);
    static const std::regex kPrefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[(\S+) \d+\])");
    std::vector<std::string> out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kPrefix);
    std::vector<std::smatch> marks(begin, std::sregex_iterator());
    for (size_t i = 0; i < marks.size(); ++i) {
        size_t start = static_cast<size_t>(marks[i].position(0) + marks[i].length(0));
        size_t end = i + 1 < marks.size() ? static_cast<size_t>(marks[i + 1].position(0)) : text.size();
        std::string msg = text.substr(start, end - start);
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        out.push_back(marks[i][1].str() + "|" + msg);
    }
    return out;
}

}  // namespace pkgtest
