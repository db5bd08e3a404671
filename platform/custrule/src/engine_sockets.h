// The engines' sockets: whether an engine owns its rule's socket, whether a
// port can be bound, and what the kernel dropped on a udp socket.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_SOCKETS_H
#define QARN_CUSTRULE_ENGINE_SOCKETS_H

#include <sys/types.h>

#include <string>

namespace qarn_engine {

// Whether `pid` owns a socket bound to (protocol, port) (tcp: listening).
bool OwnsPort(pid_t pid, const std::string& protocol, int port);
// Where `pid` owns such a socket: an engine listens on every address, and
// one that got only IPv6 (another program took the IPv4 port after the
// test bind) leaves IPv4 senders to that program.
struct PortOwnership {
    bool ipv4 = false;
    bool ipv6 = false;
    bool ipv6Expected = false;  // the machine binds IPv6 at all
    bool Any() const { return ipv4 || ipv6; }
    bool Everywhere() const { return ipv4 && (ipv6 || !ipv6Expected); }
};
PortOwnership OwnsPortWhere(pid_t pid, const std::string& protocol, int port);
// The datagrams the kernel dropped, for want of buffer room, on the udp
// sockets bound to `port` (what a listener never saw).
unsigned long long UdpDrops(int port);
// Test-binds (protocol, port) on every address as an engine will; false
// with the reason in *why.
bool TestBind(const std::string& protocol, int port, std::string* why);

}  // namespace qarn_engine

#endif
