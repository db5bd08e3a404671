/*
 * Judges a request by its headers alone. HeaderCheck is fed the header names one by one and keeps
 * the first fault it meets. Admit looks at three header values, asking the token, origin and
 * loopback helpers in turn, and the first refusal decides the status. A HeaderCheck counts across
 * calls and has no reset, so each request needs a fresh one.
 */
#include "http_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>

namespace qarnhost {
namespace {

constexpr unsigned kUnauthorized = 401;
constexpr unsigned kForbidden = 403;

// A character of a token (RFC 9110, 5.6.2): a visible ASCII character
// other than the delimiters.
bool TokenChar(unsigned char c) {
    // Also keeps out 0, which strchr would otherwise find as the end of the delimiter list.
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool IsToken(const char* text, size_t size) {
    if (size == 0) return false;
    for (size_t i = 0; i < size; ++i)
        if (!TokenChar(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

bool IEquals(const char* text, size_t size, const char* name) {
    // The sizes must match first, or a name that merely begins like `name` would pass.
    return std::strlen(name) == size && strncasecmp(text, name, size) == 0;
}

bool IEqualsPrefix(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool Authorized(const char* header, const std::string& token) {
    if (token.empty()) return true;
    if (header == nullptr || !IEqualsPrefix(header, "Bearer ")) return false;
    const char* given = header + 7;
    while (*given == ' ') ++given;
    return SameToken(given, token);
}

bool SameOrigin(const char* origin, const char* host) {
    if (origin == nullptr) return true;  // not a browser's cross-site call
    if (host == nullptr) return false;
    const char* rest = origin;
    if (IEqualsPrefix(rest, "http://"))
        rest += 7;
    else if (IEqualsPrefix(rest, "https://"))
        rest += 8;
    else
        return false;
    // The port counts as well: an Origin ending in localhost:8080 does not match a Host of plain
    // localhost.
    return strcasecmp(rest, host) == 0;
}

bool LoopbackHost(const char* header) {
    if (header == nullptr) return true;
    std::string host = header;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        // After the bracket only the end or a colon may follow: [::1]:8080 passes, [::1]x does
        // not.
        return host.compare(0, close + 1, "[::1]") == 0 &&
               (close + 1 == host.size() || host[close + 1] == ':');
    }
    const size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    in_addr address{};
    // The prefix alone would let a name such as 127.example through; inet_pton takes only a full
    // dotted address.
    return host.compare(0, 4, "127.") == 0 && inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

void HeaderCheck::Add(const char* name, size_t size, bool folded) {
    if (fault_ != nullptr) return;
    if (folded) {
        fault_ = "folded header lines are not accepted";
        return;
    }
    if (!IsToken(name, size)) {
        fault_ = "a header name must be a token, with no space before its colon";
        return;
    }
    if (IEquals(name, size, "Content-Length") || IEquals(name, size, "Transfer-Encoding")) {
        // One counter serves both names, so one of each is refused just like two of the same.
        if (++lengths_ > 1)
            fault_ =
                "a request may have one Content-Length or one Transfer-Encoding, not both or two";
    } else if (IEquals(name, size, "Host")) {
        if (++hosts_ > 1) fault_ = "a request may have one Host header";
    }
}

Admission Admit(const RequestHeaders& request, const std::string& token) {
    if (!Authorized(request.authorization, token))
        return {kUnauthorized, "a valid token is required"};
    if (!SameOrigin(request.origin, request.host))
        return {kForbidden, "cross-origin requests are not accepted"};
    if (token.empty() && !LoopbackHost(request.host))
        return {kForbidden, "requests must be addressed to a loopback name"};
    return {};
}

bool SameToken(const std::string& given, const std::string& expected) {
    // A differing size or bit sticks in diff while the loop runs on to the end of `expected`;
    // volatile is there to keep the compiler from ending it early.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Past the end of `given` a 0 stands in, so a short token is not read beyond its size.
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

}  // namespace qarnhost
