// A port the kernel hands out, for tests that need a listener's port: bound
// on every address (as a rule's engine binds) and released again at once.
#ifndef QARN_TESTS_SUPPORT_FREE_PORT_H
#define QARN_TESTS_SUPPORT_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

inline int FreePort(const std::string& protocol) {
    int fd = socket(AF_INET, protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

#endif
