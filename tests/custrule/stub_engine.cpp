// A stand-in for the log engine for the crash test, whose writers are killed
// at random moments and must leave nothing running: called as the engine is
// (`-n -f CONF -i PIDFILE`), it binds the config's protocol and port, writes
// its pid file, says it is ready, and runs until SIGTERM or until its parent dies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string conf, pidFile;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0) conf = argv[i + 1];
        if (std::strcmp(argv[i], "-i") == 0) pidFile = argv[i + 1];
    }
    if (getppid() == 1) return 1;  // the writer died before the prctl
    std::ifstream in(conf);
    std::stringstream text;
    text << in.rdbuf();
    std::string c = text.str();
    std::size_t input = c.find("input(type=\"");
    std::size_t port = c.find("port=\"", input);
    if (input == std::string::npos || port == std::string::npos) return 1;
    bool udp = c.compare(input + 12, 5, "imudp") == 0;
    // Every address, as the engine binds them: IPv4, then IPv6 only.
    const int portNumber = std::atoi(c.c_str() + port + 6);
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(portNumber));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (!udp && listen(fd, 1) != 0))
        return 1;
    int fd6 = socket(AF_INET6, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd6 >= 0) {
        setsockopt(fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(portNumber));
        a6.sin6_addr = in6addr_any;
        if (bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 ||
            (!udp && listen(fd6, 1) != 0))
            close(fd6);  // a machine without IPv6
    }
    std::ofstream(pidFile) << getpid() << "\n";
    // Ready, as the engine says it on the socket its starter names.
    if (const char* notify = std::getenv("NOTIFY_SOCKET")) {
        int n = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::string name = notify;
        if (!name.empty() && name[0] == '@') name[0] = '\0';
        std::memcpy(u.sun_path, name.data(), std::min(name.size(), sizeof u.sun_path - 1));
        sendto(n,
               "READY=1",
               7,
               0,
               reinterpret_cast<sockaddr*>(&u),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
        close(n);
    }
    for (;;) pause();
}
