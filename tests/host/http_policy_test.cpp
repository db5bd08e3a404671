// The HTTP admission policy in process: each row a request's headers, the
// host's token, and the status it must get (0: admitted); then the header
// check, each row a request's header names.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "http_policy.h"

namespace {

using qarnhost::Admission;
using qarnhost::Admit;
using qarnhost::RequestHeaders;

// A case's test name from its description: "a LAN address" runs as
// ALANAddress (each word capitalised, everything but letters and digits
// dropped).
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    bool wordStart = true;
    for (const char* p = info.param.what; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) == 0 || c > 0x7f) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        wordStart = false;
    }
    return name;
}

struct AdmissionCase {
    const char* what;
    const char* authorization;
    const char* origin;
    const char* host;
    const char* token;  // "" : none configured
    unsigned status;
};

const AdmissionCase kCases[] = {
    // Loopback without a token: the Host name decides.
    {"curl on loopback", nullptr, nullptr, "127.0.0.1:8080", "", 0},
    {"no Host at all", nullptr, nullptr, nullptr, "", 0},
    {"localhost in any case", nullptr, nullptr, "LocalHost:80", "", 0},
    {"any 127/8 address", nullptr, nullptr, "127.1.2.3", "", 0},
    {"IPv6 loopback with port", nullptr, nullptr, "[::1]:8080", "", 0},
    {"IPv6 loopback bare", nullptr, nullptr, "[::1]", "", 0},
    {"a rebinding name", nullptr, nullptr, "evil.example:8080", "", 403},
    {"127 as a name's prefix", nullptr, nullptr, "127.0.0.1.evil.example", "", 403},
    {"not quite 127/8", nullptr, nullptr, "127.0.0.256", "", 403},
    {"another IPv6 address", nullptr, nullptr, "[::2]:8080", "", 403},
    {"IPv6 loopback with junk", nullptr, nullptr, "[::1]x", "", 403},
    {"unclosed bracket", nullptr, nullptr, "[::1", "", 403},
    {"a LAN address", nullptr, nullptr, "192.168.1.2:8080", "", 403},
    // Origin: the page of this very host only.
    {"the host's own page", nullptr, "http://127.0.0.1:8080", "127.0.0.1:8080", "", 0},
    {"own page over https", nullptr, "https://localhost:8443", "localhost:8443", "", 0},
    {"origin case differs", nullptr, "HTTP://LOCALHOST:1", "localhost:1", "", 0},
    {"another port", nullptr, "http://127.0.0.1:9999", "127.0.0.1:8080", "", 403},
    {"another site", nullptr, "http://evil.example", "127.0.0.1:8080", "", 403},
    {"a null origin", nullptr, "null", "127.0.0.1:8080", "", 403},
    {"origin without Host", nullptr, "http://127.0.0.1:8080", nullptr, "", 403},
    {"rebinding, same origin", nullptr, "http://evil.example:80", "evil.example:80", "", 403},
    // With a token: the bearer must carry it; Host is then free.
    {"the token", "Bearer s3cret", nullptr, "10.0.0.5:8080", "s3cret", 0},
    {"bearer in any case, spaces", "bearer   s3cret", nullptr, "10.0.0.5", "s3cret", 0},
    {"no Authorization", nullptr, nullptr, "10.0.0.5", "s3cret", 401},
    {"a wrong token", "Bearer s3creT", nullptr, "10.0.0.5", "s3cret", 401},
    {"a longer token", "Bearer s3cret2", nullptr, "10.0.0.5", "s3cret", 401},
    {"a shorter token", "Bearer s3cre", nullptr, "10.0.0.5", "s3cret", 401},
    {"another scheme", "Basic s3cret", nullptr, "10.0.0.5", "s3cret", 401},
    {"an empty bearer", "Bearer ", nullptr, "10.0.0.5", "s3cret", 401},
    {"token but cross origin", "Bearer s3cret", "http://evil.example", "10.0.0.5", "s3cret", 403},
    {"token and own page", "Bearer s3cret", "http://10.0.0.5:8080", "10.0.0.5:8080", "s3cret", 0},
    // A token is checked before the origin: a stranger learns only 401.
    {"no token, cross origin", nullptr, "http://evil.example", "10.0.0.5", "s3cret", 401},
};

// A failing case is reported by its description, not its bytes.
void PrintTo(const AdmissionCase& c, std::ostream* os) {
    *os << c.what;
}

class AdmissionPolicy : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionPolicy, DecidesTheStatus) {
    const AdmissionCase& c = GetParam();
    RequestHeaders headers;
    headers.authorization = c.authorization;
    headers.origin = c.origin;
    headers.host = c.host;
    const Admission admission = Admit(headers, c.token);
    EXPECT_EQ(admission.status, c.status) << c.what;
    EXPECT_EQ(admission.admitted(), c.status == 0) << c.what;
    EXPECT_EQ(std::string(admission.reason).empty(), c.status == 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Requests, AdmissionPolicy, ::testing::ValuesIn(kCases),
                         CaseName<AdmissionCase>);

// The header check: each row the names of a request's headers, in order
// ("~" before a name: the library joined a folded line to it), and whether
// they are refused.
struct HeaderCase {
    const char* what;
    std::vector<std::string> names;
    bool refused;
};

const HeaderCase kHeaderCases[] = {
    {"an ordinary request", {"Host", "Content-Length", "Content-Type", "Origin"}, false},
    {"no headers at all", {}, false},
    {"every token character", {"X-!#$%&'*+.^_`|~09az"}, false},
    {"one Transfer-Encoding", {"Host", "Transfer-Encoding"}, false},
    {"a space before the colon", {"Transfer-Encoding "}, true},
    {"a tab before the colon", {"Content-Length\t"}, true},
    {"a leading space (the first line folded)", {" Host"}, true},
    {"a folded header line", {"Host", "~X-Note"}, true},
    {"a fold merged into the name", {"X-NoteTransfer-Encoding: chunked"}, true},
    {"an empty name", {""}, true},
    {"a delimiter in the name", {"X(a)"}, true},
    {"a byte past ASCII", {"X-\xc3\xa9"}, true},
    {"a control character", {"X-\x01"}, true},
    {"two lengths", {"Content-Length", "content-length"}, true},
    {"chunked and a length", {"Transfer-Encoding", "Content-Length"}, true},
    {"two Transfer-Encoding", {"Transfer-Encoding", "TRANSFER-ENCODING"}, true},
    {"two Host headers", {"Host", "Content-Length", "host"}, true},
    {"Host as a prefix only", {"Host", "Hostname", "X-Host"}, false},
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.what;
}

class HeaderPolicy : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderPolicy, RefusesWhatReadsTwoWays) {
    const HeaderCase& c = GetParam();
    qarnhost::HeaderCheck check;
    for (const std::string& name : c.names) {
        const bool folded = !name.empty() && name[0] == '~';
        const std::string bare = folded ? name.substr(1) : name;
        check.Add(bare.data(), bare.size(), folded);
    }
    EXPECT_EQ(check.fault() != nullptr, c.refused) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Requests, HeaderPolicy, ::testing::ValuesIn(kHeaderCases),
                         CaseName<HeaderCase>);

TEST(SameToken, ComparesWholeTokens) {
    EXPECT_TRUE(qarnhost::SameToken("abc", "abc"));
    EXPECT_FALSE(qarnhost::SameToken("abd", "abc"));
    EXPECT_FALSE(qarnhost::SameToken("ab", "abc"));
    EXPECT_FALSE(qarnhost::SameToken("abcd", "abc"));
    EXPECT_FALSE(qarnhost::SameToken("", "abc"));
    EXPECT_FALSE(qarnhost::SameToken(std::string("ab\0", 3), "abc"));
}

}  // namespace
