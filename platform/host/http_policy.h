// Which requests `qarn-host serve` admits, as pure functions of what the
// request says and the host's token: no HTTP library type comes in, so the
// rules are tested in process, case by case.
//
// First, for every request, its header block must be readable one way only
// (HeaderCheck below); else 400 and the connection is closed.
//
// Then, for /webapi/ and /metrics, Admit looks at the Authorization, Origin
// and Host headers. A token is configured unless serve was told to do
// without one (--no-token, on loopback only).
//
// The rules, in the order they are applied:
//  - with a token configured, "Authorization: Bearer TOKEN" must carry it
//    (compared in constant time); else 401;
//  - a request with Origin (a browser's) must come from the page of this
//    very host: Origin is http:// or https:// followed by the Host header;
//    else 403, so that another site open in the same browser cannot drive
//    an unguarded loopback host;
//  - without a token, Host must be a loopback name (localhost, 127.x.y.z,
//    [::1], with or without a port); else 403. A page of another site can
//    have its own name resolve to 127.0.0.1 (DNS rebinding); its requests
//    then carry that name in Host, and Origin matches it, so the origin
//    rule alone does not stop them. A request without Host is no browser's.
#ifndef QARN_HOST_HTTP_POLICY_H
#define QARN_HOST_HTTP_POLICY_H

#include <cstddef>
#include <string>

namespace qarnhost {

// Whether a request's header block says one thing only, to this host and
// to any proxy in front of it. A proxy and this host that read a request's
// headers differently may also end its body at different places, and the
// rest would then pass for a request of its own. So a request is refused
// when
//  - a header name is not a token: a space or tab before the colon, or any
//    other character a name may not hold;
//  - a header line was folded onto the one before it (a line starting with
//    a space or tab): proxies join, split or drop such lines differently;
//  - it has two Content-Length headers, Transfer-Encoding beside one, or
//    two Transfer-Encoding headers;
//  - it has a second Host header.
// Fed one header at a time, in the order received.
class HeaderCheck {
public:
    // `folded`: the HTTP library reports that it joined a continuation line
    // to this header.
    void Add(const char* name, size_t size, bool folded);
    // null while the headers are acceptable; else why they are not.
    const char* fault() const { return fault_; }

private:
    unsigned lengths_ = 0;  // Content-Length and Transfer-Encoding
    unsigned hosts_ = 0;
    const char* fault_ = nullptr;
};

// A request's headers as received; null where the request lacks one.
struct RequestHeaders {
    const char* authorization = nullptr;
    const char* origin = nullptr;
    const char* host = nullptr;
};

struct Admission {
    unsigned status = 0;      // 0: admitted; else the HTTP status of the refusal
    const char* reason = "";  // why it was refused, for the answer's body
    bool admitted() const { return status == 0; }
};

// `token` empty: no token is configured.
Admission Admit(const RequestHeaders& request, const std::string& token);

// Byte comparison whose time depends only on the expected token's length.
bool SameToken(const std::string& given, const std::string& expected);

}  // namespace qarnhost

#endif
