// The forwarder's connection to its collector, over one of the schemes a
// rule may forward with (forward_contract.h): each frames its messages and
// counts them as delivered as its traits say (a datagram the system will
// not send is refused).
#ifndef QARN_FORWARD_LINK_H
#define QARN_FORWARD_LINK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "../src/forward_contract.h"
#include "forward_tls.h"

namespace qarn_forward {

struct Target {
    Endpoint endpoint;
    std::string caFile;  // over TLS: the CA the collector's chain must lead to
};

class Link {
public:
    explicit Link(Target target)
        : target_(std::move(target)), traits_(TraitsOf(target_.endpoint.scheme)) {}
    ~Link() { Close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects (and for relp opens the session), within a few seconds;
    // false with the reason in `why`.
    bool Connect(std::string& why);
    // Drops the connection with a reset, so that the bytes the socket had
    // not yet handed over are discarded rather than delivered late; frames
    // not yet delivered are forgotten (the caller sends them again on the
    // next connection).
    void Close();
    bool up() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Adds one message (without its line end) as the next frame.
    void Add(const char* data, std::size_t n);
    // Whether more frames should wait until some are delivered.
    bool Full() const;
    // Whether bytes wait to be written.
    bool WantsWrite() const { return !out_.empty() || !datagrams_.empty(); }
    // Writes what the socket takes now; false once the connection failed.
    bool Flush(std::string& why);
    // Reads what the collector sent (relp's answers); false once it closed
    // the connection, refused a message or the connection failed.
    bool OnReadable(std::string& why);
    // How many frames were delivered since the last call, oldest first.
    // Once the connection failed only what was known before counts: a
    // reset connection forgets what it had not sent.
    std::size_t TakeDelivered();
    // Of those, how many were refused (relp: the collector's answer other
    // than 200; udp: a datagram the system would not send, such as one too
    // large), since the last call, with what happened to them in `why`
    // ("the collector refused message(s)"); sending them again would not
    // change the outcome.
    std::size_t TakeRefused(std::string& why);

private:
    bool OpenRelp(std::string& why);
    bool ParseAnswers(std::string& why);

    Target target_;
    const SchemeTraits& traits_;
    int fd_ = -1;
    std::unique_ptr<TlsSession> tls_;
    std::string out_;                    // stream bytes not yet written
    std::deque<std::string> datagrams_;  // udp messages not yet sent
    uint64_t written_ = 0;               // stream bytes written on this connection
    std::deque<uint64_t> frameEnds_;     // tcp/tls: each waiting frame's end on the wire
    // tls: after each write, the plain bytes written so far and the
    // session's bytes on the socket then; plainAcked_ is the plain bytes
    // whose records the collector's end has acknowledged.
    std::deque<std::pair<uint64_t, uint64_t>> tlsMarks_;
    uint64_t plainAcked_ = 0;
    std::deque<unsigned> unacked_;  // relp: the waiting frames' numbers
    unsigned nextTxnr_ = 1;
    std::string in_;  // relp: answers not yet parsed
    std::size_t delivered_ = 0;
    std::size_t refused_ = 0;
    std::string refusedWhy_;
    bool failed_ = false;
};

}  // namespace qarn_forward

#endif
