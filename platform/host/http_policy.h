// Which requests to /webapi/ `qarn-host serve` admits, as a pure function of
// what the request says (its Authorization, Origin and Host headers) and the
// host's token: no HTTP library type comes in, so the rules are tested in
// process, case by case.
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

#include <string>

namespace qarnhost {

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
