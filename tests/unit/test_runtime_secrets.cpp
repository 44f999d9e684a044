// Addresses shown with their secrets masked.
#include <gtest/gtest.h>

#include "runtime/secrets.h"

namespace {

TEST(MaskUrl, PasswordAndQueryValuesAreMasked)
{
    struct Case {
        const char *url;
        const char *shown;
    };
    const Case cases[] = {
        {"http://127.0.0.1/Program.bin", "http://127.0.0.1/Program.bin"},
        {"https://fw:s3cret@host:8443/a/Program.bin", "https://fw:******@host:8443/a/Program.bin"},
        {"http://fw@host/p", "http://fw@host/p"},
        {"http://fw:@host/p", "http://fw:******@host/p"},
        {"http://u:p@ss:w@rd@host/p", "http://u:******@host/p"},  // the last '@' ends the user information
        {"http://host/p?token=abc&lang=en", "http://host/p?token=******&lang=******"},
        {"http://host/p?abc123&&x=", "http://host/p?******&&x=******"},
        {"http://host/p?t=1#part", "http://host/p?t=******#part"},
        {"http://u:pw@host?t=1", "http://u:******@host?t=******"},
        {"http://host/p#a?b", "http://host/p#a?b"},
        {"-orvane", "-orvane"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(UPDATE_MaskUrl(c.url), c.shown) << c.url;
}

}  // namespace
