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
// The datagrams the kernel dropped, for want of buffer room, on the udp
// sockets bound to `port` (what a listener never saw).
unsigned long long UdpDrops(int port);
// Test-binds (protocol, port) on every address as an engine will; false
// with the reason in *why.
bool TestBind(const std::string& protocol, int port, std::string* why);

}  // namespace qarn_engine

#endif
