#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qarnhost {

ServiceNotifier::ServiceNotifier() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return;
    address_ = name;
    unsetenv("NOTIFY_SOCKET");
    // "@name" is a name in the abstract namespace, which starts with a NUL.
    if (address_[0] == '@') address_[0] = '\0';
    if ((address_[0] != '/' && address_[0] != '\0') ||
        address_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        std::fprintf(stderr, "qarn-host serve: NOTIFY_SOCKET %s is not a socket address\n", name);
        address_.clear();
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        std::fprintf(stderr,
                     "qarn-host serve: cannot open the service manager's socket: %s\n",
                     std::strerror(errno));
        address_.clear();
    }
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) close(fd_);
}

void ServiceNotifier::Send(const std::string& message) {
    if (address_.empty()) return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address_.data(), address_.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                    address_.size() + (address_[0] == '/' ? 1 : 0));
    ssize_t sent;
    do {
        sent = sendto(fd_,
                      message.data(),
                      message.size(),
                      MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to),
                      length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && !failed_) {
        failed_ = true;
        std::fprintf(stderr,
                     "qarn-host serve: cannot tell the service manager our state: %s\n",
                     std::strerror(errno));
    }
}

}  // namespace qarnhost
