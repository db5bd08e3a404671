/*
** The forwarder's connection to its collector. Stream sockets are
** non-blocking once connected; connecting and the sessions' handshakes
** block, each step bounded by the socket's time-outs.
**
** RELP frames are "TXNR COMMAND LEN[ DATA]\n". A session opens with
** "open" and the offers it speaks, each message is a "syslog" frame, and
** the collector answers every frame with "rsp" and a code (200 for taken)
** in the order sent; "serverclose" ends a session from its side.
*/
#include "forward_link.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qarn_forward {

namespace {

constexpr int kStepSeconds = 3;  // connecting and each handshake step
constexpr std::size_t kRelpWindow = 4096;
constexpr std::size_t kStreamWindow = 65536;
constexpr std::size_t kMaxOut = 4u << 20;
constexpr unsigned kMaxTxnr = 999999999;
constexpr std::size_t kMaxHeader = 32;

void SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void SetTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/* A connected socket to one of `host`'s addresses, or -1 with the reason. */
int Dial(const Endpoint& t, std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = TraitsOf(t.scheme).framing == Framing::kDatagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(t.port);
    int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        why = std::string("cannot resolve ") + t.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    why = "no address of " + t.host;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof err;
            if (poll(&p, 1, kStepSeconds * 1000) != 1)
                err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
        if (err != 0) {
            why = std::string("cannot connect: ") + std::strerror(err);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

/* Parses one RELP frame at the start of `in`: its length (0 while it is
** incomplete, -1 when it is no frame). */
long FrameAt(const std::string& in, unsigned& txnr, std::string& command, std::string& data) {
    std::size_t s1 = in.find(' ');
    std::size_t s2 = s1 == std::string::npos ? s1 : in.find(' ', s1 + 1);
    std::size_t e = s2 == std::string::npos ? s2 : in.find_first_of(" \n", s2 + 1);
    if (e == std::string::npos) return in.size() > kMaxHeader ? -1 : 0;
    if (e > kMaxHeader) return -1;
    char* end = nullptr;
    txnr = static_cast<unsigned>(std::strtoul(in.c_str(), &end, 10));
    if (end != in.c_str() + s1) return -1;
    command = in.substr(s1 + 1, s2 - s1 - 1);
    unsigned long len = std::strtoul(in.c_str() + s2 + 1, &end, 10);
    if (end != in.c_str() + e || len > (1u << 20)) return -1;
    if (len == 0) {
        data.clear();
        return in[e] == '\n' ? static_cast<long>(e + 1) : -1;
    }
    if (in[e] != ' ') return -1;
    if (in.size() < e + 1 + len + 1) return 0;
    if (in[e + 1 + len] != '\n') return -1;
    data = in.substr(e + 1, len);
    return static_cast<long>(e + 1 + len + 1);
}

}  // namespace

bool Link::Connect(std::string& why) {
    Close();
    fd_ = Dial(target_.endpoint, why);
    if (fd_ < 0) return false;
    if (traits_.framing != Framing::kDatagram) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SetBlocking(fd_, true);
        SetTimeouts(fd_, kStepSeconds);
        bool opened = true;
        if (traits_.tls) {
            tls_ = std::make_unique<TlsSession>();
            opened = tls_->Open(fd_, target_.endpoint.host, target_.caFile, why);
        } else if (traits_.framing == Framing::kRelpFrames) {
            opened = OpenRelp(why);
        }
        if (!opened) {
            Close();
            return false;
        }
        SetBlocking(fd_, false);
    }
    return true;
}

bool Link::OpenRelp(std::string& why) {
    const std::string offers = "relp_version=0\nrelp_software=qarn-forward\ncommands=syslog";
    const std::string open = "1 open " + std::to_string(offers.size()) + " " + offers + "\n";
    if (send(fd_, open.data(), open.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(open.size())) {
        why = std::string("cannot open the session: ") + std::strerror(errno);
        return false;
    }
    for (;;) {
        unsigned txnr = 0;
        std::string command, data;
        long n = FrameAt(in_, txnr, command, data);
        if (n < 0) {
            why = "the collector does not speak RELP";
            return false;
        }
        if (n > 0) {
            in_.erase(0, static_cast<std::size_t>(n));
            if (txnr != 1 || command != "rsp") continue;
            if (data.compare(0, 3, "200") != 0) {
                why = "the collector refused the session: " + data.substr(0, 200);
                return false;
            }
            nextTxnr_ = 2;
            return true;
        }
        char buf[4096];
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) {
            why = r == 0
                      ? "the collector closed the session"
                      : std::string("no answer to the session's opening: ") + std::strerror(errno);
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(r));
    }
}

void Link::Close() {
    if (tls_) tls_->Close();
    tls_.reset();
    if (fd_ >= 0) {
        // A connection is only ever given up (it failed, stalled, or the
        // engine is gone): what it had not delivered is sent again on the
        // next one, so a copy still queued here must not follow.
        linger reset{1, 0};
        if (traits_.framing != Framing::kDatagram)
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd_);
    }
    fd_ = -1;
    out_.clear();
    datagrams_.clear();
    written_ = 0;
    frameEnds_.clear();
    tlsMarks_.clear();
    plainAcked_ = 0;
    unacked_.clear();
    in_.clear();
    delivered_ = 0;
    refused_ = 0;
    refusedWhy_.clear();
    failed_ = false;
}

void Link::Add(const char* data, std::size_t n) {
    switch (traits_.framing) {
        case Framing::kDatagram:
            datagrams_.emplace_back(data, n);
            return;
        case Framing::kRelpFrames:
            unacked_.push_back(nextTxnr_);
            out_ += std::to_string(nextTxnr_) + " syslog " + std::to_string(n) + " ";
            out_.append(data, n);
            out_ += '\n';
            nextTxnr_ = nextTxnr_ == kMaxTxnr ? 1 : nextTxnr_ + 1;
            return;
        case Framing::kOctetCounted:
            out_ += std::to_string(n) + " ";
            out_.append(data, n);
            break;
        case Framing::kNewline:
            out_.append(data, n);
            out_ += '\n';
            break;
    }
    frameEnds_.push_back(written_ + out_.size());
}

bool Link::Full() const {
    if (traits_.framing == Framing::kDatagram) return datagrams_.size() >= 1024;
    if (out_.size() >= kMaxOut) return true;
    return traits_.taken == Taken::kAnswered ? unacked_.size() >= kRelpWindow
                                             : frameEnds_.size() >= kStreamWindow;
}

bool Link::Flush(std::string& why) {
    if (fd_ < 0) return false;
    while (!datagrams_.empty()) {
        const std::string& d = datagrams_.front();
        if (send(fd_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            // A datagram the system would not send (too large, the
            // collector's port said closed) is gone: counted as refused,
            // never as delivered.
            ++refused_;
            refusedWhy_ = std::string("message(s) could not be sent: ") + std::strerror(errno);
        }
        datagrams_.pop_front();
        ++delivered_;
    }
    std::size_t done = 0;
    while (done < out_.size()) {
        long w;
        if (tls_) {
            w = tls_->Write(out_.data() + done, out_.size() - done);
        } else {
            w = send(fd_, out_.data() + done, out_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) w = 0;
        }
        if (w < 0) {
            why = std::string("the connection failed: ") + std::strerror(errno);
            out_.erase(0, done);
            failed_ = true;
            return false;
        }
        if (w == 0) break;
        done += static_cast<std::size_t>(w);
        written_ += static_cast<uint64_t>(w);
        if (tls_) tlsMarks_.emplace_back(written_, tls_->WireBytes());
    }
    out_.erase(0, done);
    return true;
}

bool Link::OnReadable(std::string& why) {
    if (fd_ < 0) return false;
    if (tls_) {
        if (tls_->Drain()) return true;
        failed_ = true;
        why = "the collector closed the connection";
        return false;
    }
    const bool answers = traits_.taken == Taken::kAnswered;
    char buf[16384];
    for (;;) {
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            if (answers) in_.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A refused datagram said so.
        if (traits_.framing == Framing::kDatagram && r < 0) continue;
        failed_ = true;
        why = r == 0 ? "the collector closed the connection"
                     : std::string("the connection failed: ") + std::strerror(errno);
        if (answers) ParseAnswers(why);
        return false;
    }
    return !answers || ParseAnswers(why);
}

bool Link::ParseAnswers(std::string& why) {
    for (;;) {
        unsigned txnr = 0;
        std::string command, data;
        long n = FrameAt(in_, txnr, command, data);
        if (n == 0) return true;
        if (n < 0) {
            why = "the collector's answer is not RELP";
            return false;
        }
        in_.erase(0, static_cast<std::size_t>(n));
        if (command == "serverclose") {
            why = "the collector closed the session";
            return false;
        }
        if (command != "rsp") continue;
        if (unacked_.empty() || txnr != unacked_.front()) {
            why = "the collector answered a message it was not sent";
            return false;
        }
        unacked_.pop_front();
        ++delivered_;
        if (data.compare(0, 3, "200") != 0) {
            ++refused_;
            refusedWhy_ = "message(s) the collector refused";
        }
    }
}

std::size_t Link::TakeRefused(std::string& why) {
    std::size_t n = refused_;
    refused_ = 0;
    why = refusedWhy_;
    return n;
}

std::size_t Link::TakeDelivered() {
    if (fd_ >= 0 && !failed_ && !frameEnds_.empty()) {
        // Only what the collector's side has acknowledged: the socket's
        // bytes written less those it still holds (sent or not).
        int held = 0;
        if (ioctl(fd_, SIOCOUTQ, &held) != 0 || held < 0) held = 0;
        const uint64_t queued = static_cast<uint64_t>(held);
        uint64_t acked = written_ - std::min(written_, queued);
        if (tls_) {
            // Over TLS, a plain byte is taken once the record carrying it
            // is: the last write whose session bytes are all acknowledged.
            const uint64_t wire = tls_->WireBytes();
            while (!tlsMarks_.empty() && tlsMarks_.front().second + queued <= wire) {
                plainAcked_ = tlsMarks_.front().first;
                tlsMarks_.pop_front();
            }
            acked = plainAcked_;
        }
        while (!frameEnds_.empty() && frameEnds_.front() <= acked) {
            frameEnds_.pop_front();
            ++delivered_;
        }
    }
    std::size_t n = delivered_;
    delivered_ = 0;
    return n;
}

}  // namespace qarn_forward
