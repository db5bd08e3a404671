/*
** The engines' sockets (engine_sockets.h), asked of the kernel's socket
** diagnostics with a filter on the port, so that the cost does not grow
** with the machine's other sockets (a busy host has thousands, which
** /proc/net lists in full); /proc/net is the fallback.
*/
#include "engine_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <vector>

#include "safe_fs.h"

namespace qarn_engine {

namespace {

/* The socket inodes in /proc/PID/net/FILE bound to `port` (tcp: listening). */
void PortInodes(pid_t pid, const char* file, int port, bool tcp, std::set<std::string>& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
              inode))
            continue;
        std::size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        if (tcp && st != "0A") continue;
        out.insert(inode);
    }
}

/*
** The inodes of the sockets of one family bound to local `port` (tcp:
** listening), asked of the kernel's socket diagnostics with a filter on the
** port, so that the cost does not grow with the machine's other sockets (a
** busy host has thousands, which /proc/net lists in full). False if the
** kernel would not answer.
*/
// Kept whole: one netlink dump read and filtered in place.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool DiagSockets(int fd, int family, bool tcp, int port, std::set<std::string>& out,
                 unsigned long long* drops) {
    if (fd < 0) return false;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
        rtattr filter;
        inet_diag_bc_op ops[2];
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    msg.req.idiag_states = tcp ? (1u << 10) : ~0u;  // 10: TCP_LISTEN
    if (drops) msg.req.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
    msg.filter.rta_type = INET_DIAG_REQ_BYTECODE;
    msg.filter.rta_len = RTA_LENGTH(sizeof msg.ops);
    // "source port equals": on a match jump to the end (keep), else past it.
    msg.ops[0] = inet_diag_bc_op{INET_DIAG_BC_S_EQ, sizeof msg.ops, sizeof msg.ops + 4};
    msg.ops[1] = inet_diag_bc_op{0, 0, static_cast<unsigned short>(port)};
    bool ok = send(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg);
    alignas(nlmsghdr) char buf[8192];
    bool done = false;
    while (ok && !done) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(n);
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) != port) continue;
            out.insert(std::to_string(m->idiag_inode));
            if (!drops) continue;
            int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (rtattr* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, attrLeft);
                 a = RTA_NEXT(a, attrLeft))
                if (a->rta_type == INET_DIAG_SKMEMINFO &&
                    RTA_PAYLOAD(a) >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
                    uint32_t v;
                    std::memcpy(&v,
                                static_cast<char*>(RTA_DATA(a)) + SK_MEMINFO_DROPS * sizeof v,
                                sizeof v);
                    *drops += v;
                }
        }
    }
    return ok;
}

/* A connection to the kernel's socket diagnostics, asked one family at a time. */
qarn_fs::Fd Diagnostics() {
    return qarn_fs::Fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

/* Whether `pid` holds one of the sockets `inodes`. Its descriptors are
** looked at from the newest down, in the order the kernel lists them in
** batches: a listener's socket is among its last, so one look usually
** settles it. */
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
    if (inodes.empty()) return false;
    qarn_fs::Fd fds(
        open(("/proc/" + std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.ok()) return false;
    struct Entry {  // the kernel's linux_dirent64
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(Entry) char buf[8192];
    for (;;) {
        long got = syscall(SYS_getdents64, fds.get(), buf, sizeof buf);
        if (got <= 0) return false;
        std::vector<const char*> names;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const Entry*>(buf + at);
            if (e->name[0] != '.') names.push_back(e->name);
            at += e->reclen;
        }
        for (auto n = names.rbegin(); n != names.rend(); ++n) {
            char target[128];
            ssize_t len = readlinkat(fds.get(), *n, target, sizeof target - 1);
            if (len <= 9 || std::strncmp(target, "socket:[", 8) != 0) continue;
            if (inodes.count(std::string(target + 8, static_cast<std::size_t>(len) - 9)))
                return true;
        }
    }
}

}  // namespace

unsigned long long UdpDrops(int port) {
    std::set<std::string> inodes;
    unsigned long long drops = 0;
    qarn_fs::Fd diag = Diagnostics();
    DiagSockets(diag.get(), AF_INET, false, port, inodes, &drops);
    DiagSockets(diag.get(), AF_INET6, false, port, inodes, &drops);
    return drops;
}

namespace {

/* Whether this machine binds IPv6 at all (TestBind skips it otherwise). */
bool HasIpv6() {
    static const bool has = [] {
        int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }();
    return has;
}

}  // namespace

PortOwnership OwnsPortWhere(pid_t pid, const std::string& protocol, int port) {
    const bool tcp = protocol == "tcp";
    // IPv6 first: the engine binds it last, so its socket is the engine's
    // newest descriptor, the first HoldsSocket looks at.
    qarn_fs::Fd diag = Diagnostics();
    std::set<std::string> v4, v6;
    if (!DiagSockets(diag.get(), AF_INET6, tcp, port, v6, nullptr) ||
        !DiagSockets(diag.get(), AF_INET, tcp, port, v4, nullptr)) {
        v4.clear();
        v6.clear();
        PortInodes(pid, tcp ? "tcp" : "udp", port, tcp, v4);
        PortInodes(pid, tcp ? "tcp6" : "udp6", port, tcp, v6);
    }
    PortOwnership owned;
    owned.ipv6Expected = HasIpv6();
    owned.ipv6 = HoldsSocket(pid, v6);
    owned.ipv4 = HoldsSocket(pid, v4);
    return owned;
}

bool OwnsPort(pid_t pid, const std::string& protocol, int port) {
    bool tcp = protocol == "tcp";
    // Any address will do here: IPv6 settles it without asking for IPv4
    // (asked next when it is not there).
    qarn_fs::Fd diag = Diagnostics();
    std::set<std::string> six, four;
    if (DiagSockets(diag.get(), AF_INET6, tcp, port, six, nullptr)) {
        if (HoldsSocket(pid, six)) return true;
        if (DiagSockets(diag.get(), AF_INET, tcp, port, four, nullptr))
            return HoldsSocket(pid, four);
    }
    std::set<std::string> inodes;
    PortInodes(pid, tcp ? "tcp" : "udp", port, tcp, inodes);
    PortInodes(pid, tcp ? "tcp6" : "udp6", port, tcp, inodes);
    return HoldsSocket(pid, inodes);
}

/* Test-binds (protocol, port) on every address, as the engine will: false
** with the errno text in *why when it cannot. udp binds without
** SO_REUSEADDR, since a socket holding the port with it would otherwise let
** the bind through and share the traffic. */
// Kept whole: each family and protocol tried in turn, each failure said.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool TestBind(const std::string& protocol, int port, std::string* why) {
    bool tcp = protocol == "tcp";
    for (int family : {AF_INET, AF_INET6}) {
        int fd = socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT))
                continue;  // a machine without IPv6
            if (why) *why = std::string("cannot make a socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        if (tcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_any;
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        int err = errno;
        close(fd);
        if (rc != 0) {
            if (family == AF_INET6 && err == EADDRNOTAVAIL) continue;  // IPv6 present but disabled
            if (why)
                *why = "cannot bind " + protocol + " port " + std::to_string(port) + ": " +
                       std::strerror(err);
            return false;
        }
    }
    return true;
}

}  // namespace qarn_engine
