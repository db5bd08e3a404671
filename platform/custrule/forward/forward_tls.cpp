/*
** The forwarder's TLS, from the system's TLS library opened at run time.
** Only the handful of calls a verifying client needs are looked up; their
** types are the library's public ones, with its objects kept opaque.
*/
#include "forward_tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstdint>
#include <mutex>

namespace qarn_forward {

namespace {

struct Api {
    const void* (*clientMethod)();
    void* (*ctxNew)(const void*);
    void (*ctxFree)(void*);
    int (*loadVerify)(void*, const char*, const char*);
    void (*setVerify)(void*, int, void*);
    long (*ctxCtrl)(void*, int, long, void*);
    void* (*sslNew)(void*);
    void (*sslFree)(void*);
    int (*setFd)(void*, int);
    long (*sslCtrl)(void*, int, long, void*);
    int (*set1Host)(void*, const char*);
    void* (*getParam)(void*);
    int (*setIp)(void*, const char*);
    int (*connect)(void*);
    int (*write)(void*, const void*, int);
    int (*read)(void*, void*, int);
    int (*getError)(const void*, int);
    void* (*getWbio)(const void*);
    uint64_t (*bioWritten)(void*);
    long (*verifyResult)(const void*);
    const char* (*verifyText)(long);
    unsigned long (*errGet)();
    void (*errText)(unsigned long, char*, std::size_t);
    bool ok = false;
};

// The library's constants this client uses.
constexpr int kVerifyNone = 0;
constexpr int kVerifyPeer = 1;
constexpr int kCtrlMode = 33;
constexpr long kModePartialWrite = 0x1 | 0x2;  // partial writes, a moving buffer
constexpr int kCtrlMinProto = 123;
constexpr long kTls12 = 0x0303;
constexpr int kCtrlHostName = 55;
constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;

template <typename F>
bool Find(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

const Api& Library() {
    static Api api;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = nullptr;
        for (const char* name : {"libssl.so.3", "libssl.so.1.1", "libssl.so"}) {
            lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (lib) break;
        }
        if (!lib) return;
        api.ok = Find(lib, "TLS_client_method", api.clientMethod) &&
                 Find(lib, "SSL_CTX_new", api.ctxNew) && Find(lib, "SSL_CTX_free", api.ctxFree) &&
                 Find(lib, "SSL_CTX_load_verify_locations", api.loadVerify) &&
                 Find(lib, "SSL_CTX_set_verify", api.setVerify) &&
                 Find(lib, "SSL_CTX_ctrl", api.ctxCtrl) && Find(lib, "SSL_new", api.sslNew) &&
                 Find(lib, "SSL_free", api.sslFree) && Find(lib, "SSL_set_fd", api.setFd) &&
                 Find(lib, "SSL_ctrl", api.sslCtrl) && Find(lib, "SSL_set1_host", api.set1Host) &&
                 Find(lib, "SSL_get0_param", api.getParam) &&
                 Find(lib, "X509_VERIFY_PARAM_set1_ip_asc", api.setIp) &&
                 Find(lib, "SSL_connect", api.connect) && Find(lib, "SSL_write", api.write) &&
                 Find(lib, "SSL_read", api.read) && Find(lib, "SSL_get_error", api.getError) &&
                 Find(lib, "SSL_get_wbio", api.getWbio) &&
                 Find(lib, "BIO_number_written", api.bioWritten) &&
                 Find(lib, "SSL_get_verify_result", api.verifyResult) &&
                 Find(lib, "X509_verify_cert_error_string", api.verifyText) &&
                 Find(lib, "ERR_get_error", api.errGet) &&
                 Find(lib, "ERR_error_string_n", api.errText);
    });
    return api;
}

std::string LastError(const Api& api) {
    unsigned long e = api.errGet();
    if (e == 0) return "the TLS handshake failed";
    char text[256];
    api.errText(e, text, sizeof text);
    while (api.errGet() != 0) {
    }
    return text;
}

bool IsAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsSession::~TlsSession() {
    Close();
}

bool TlsSession::Open(int fd, const std::string& host, const std::string& caFile,
                      std::string& why) {
    Close();
    const Api& api = Library();
    if (!api.ok) {
        why = "the system's TLS library (libssl) could not be loaded";
        return false;
    }
    ctx_ = api.ctxNew(api.clientMethod());
    if (!ctx_) {
        why = LastError(api);
        return false;
    }
    api.ctxCtrl(ctx_, kCtrlMinProto, kTls12, nullptr);
    api.ctxCtrl(ctx_, kCtrlMode, kModePartialWrite, nullptr);
    if (!caFile.empty()) {
        if (api.loadVerify(ctx_, caFile.c_str(), nullptr) != 1) {
            why = "cannot read the CA " + caFile + ": " + LastError(api);
            return false;
        }
        api.setVerify(ctx_, kVerifyPeer, nullptr);
    } else {
        api.setVerify(ctx_, kVerifyNone, nullptr);
    }
    ssl_ = api.sslNew(ctx_);
    if (!ssl_ || api.setFd(ssl_, fd) != 1) {
        why = LastError(api);
        return false;
    }
    const bool address = IsAddress(host);
    if (!address) api.sslCtrl(ssl_, kCtrlHostName, 0, const_cast<char*>(host.c_str()));
    if (!caFile.empty()) {
        int named = address ? api.setIp(api.getParam(ssl_), host.c_str())
                            : api.set1Host(ssl_, host.c_str());
        if (named != 1) {
            why = "cannot check the collector's name " + host;
            return false;
        }
    }
    if (api.connect(ssl_) != 1) {
        long v = api.verifyResult(ssl_);
        why = v != 0 ? std::string("the collector's certificate was refused: ") + api.verifyText(v)
                     : LastError(api);
        return false;
    }
    return true;
}

long TlsSession::Write(const char* data, std::size_t n) {
    const Api& api = Library();
    int w = api.write(ssl_, data, static_cast<int>(n > (1u << 30) ? (1u << 30) : n));
    if (w > 0) return w;
    int e = api.getError(ssl_, w);
    return e == kErrorWantWrite || e == kErrorWantRead ? 0 : -1;
}

uint64_t TlsSession::WireBytes() const {
    const Api& api = Library();
    void* bio = ssl_ ? api.getWbio(ssl_) : nullptr;
    return bio ? api.bioWritten(bio) : 0;
}

bool TlsSession::Drain() {
    const Api& api = Library();
    char buf[4096];
    for (;;) {
        int r = api.read(ssl_, buf, sizeof buf);
        if (r > 0) continue;
        int e = api.getError(ssl_, r);
        return e == kErrorWantRead || e == kErrorWantWrite;
    }
}

void TlsSession::Close() {
    const Api& api = Library();
    // No close_notify: the connection under it is reset, never closed in
    // order (see Link::Close).
    if (ssl_) {
        api.sslFree(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        api.ctxFree(ctx_);
        ctx_ = nullptr;
    }
}

}  // namespace qarn_forward
