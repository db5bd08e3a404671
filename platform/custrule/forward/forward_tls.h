// TLS for the forwarder's tls:// targets, through the system's TLS library
// loaded when the first such connection is made (the engines need that
// library anyway; the forwarder needs nothing of it at build time, so it
// builds the same for every target machine).
#ifndef QARN_FORWARD_TLS_H
#define QARN_FORWARD_TLS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn_forward {

class TlsSession {
public:
    TlsSession() = default;
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // The handshake over the connected socket `fd` (blocking, bounded by
    // the socket's own time-outs). With a CA the peer's chain must lead to
    // it and its certificate must name `host` (a name or an IP address);
    // without one the peer is not checked. False with the reason in `why`.
    bool Open(int fd, const std::string& host, const std::string& caFile, std::string& why);

    // Writes up to `n` bytes of `data` on a non-blocking socket: the bytes
    // written (> 0), 0 when the socket is full (try again when writable),
    // -1 when the session failed.
    long Write(const char* data, std::size_t n);
    // Reads what the peer sent (and drops it): false once the peer closed
    // the session or it failed.
    bool Drain();
    // The bytes the session has written to the socket so far (handshake
    // and records), to set against what the socket still holds unsent.
    uint64_t WireBytes() const;
    // Frees the session without a close_notify.
    void Close();

private:
    void* ssl_ = nullptr;
    void* ctx_ = nullptr;
};

}  // namespace qarn_forward

#endif
