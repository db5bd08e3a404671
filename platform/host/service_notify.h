// The service manager's readiness protocol, for `serve` started as a
// notify service: one datagram per state change on the socket named in
// NOTIFY_SOCKET ("READY=1", "STOPPING=1", "STATUS=text").
#ifndef QARN_HOST_SERVICE_NOTIFY_H
#define QARN_HOST_SERVICE_NOTIFY_H

#include <string>

namespace qarnhost {

class ServiceNotifier {
public:
    // Takes NOTIFY_SOCKET from the environment and removes it there, so that
    // no program the host starts speaks for the host. Call it before any
    // thread starts (the environment is not safe to change later).
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Sends `message` ("READY=1\nSTATUS=..."); nothing without a socket. A
    // failure is logged once and never stops the host.
    void Send(const std::string& message);

private:
    std::string address_;  // the path, or '\0' and the abstract name
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace qarnhost

#endif
