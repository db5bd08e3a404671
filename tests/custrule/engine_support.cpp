#include "engine_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

bool SendRecords(const std::string& protocol, int port, const std::vector<std::string>& records) {
    bool tcp = protocol == "tcp";
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = Loopback(port);
    // For udp, connect only sets the peer, so it succeeds even when nothing listens.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (const std::string& r : records) {
        if (!ok) break;
        std::string record = r + (tcp ? "\n" : "");
        // A short send counts as a failure. MSG_NOSIGNAL makes a connection closed by the engine
        // an error here, not a SIGPIPE that would end the test program.
        ok = send(fd, record.data(), record.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(record.size());
    }
    close(fd);
    return ok;
}

bool SendSyslog(const std::string& protocol, int port, const std::vector<std::string>& messages,
                const std::string& app, int pri) {
    std::vector<std::string> records;
    // With pri 11 and app "webapp" a record starts "<11>Dec 23 20:00:00 testhost webapp: ", where
    // 11 is user (1) * 8 + err (3).
    for (const std::string& m : messages)
        records.push_back("<" + std::to_string(pri) + ">Dec 23 20:00:00 testhost " + app + ": " +
                          m);
    return SendRecords(protocol, port, records);
}

std::string LoopbackName() {
    sockaddr_in a = Loopback(0);
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a),
                    sizeof a,
                    name,
                    sizeof name,
                    nullptr,
                    0,
                    NI_NAMEREQD) == 0)
        return name;
    return "127.0.0.1";
}

std::vector<std::string> WaitForLines(const std::string& file, std::size_t count, double seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        // The deadline is checked after reading, so even a wait of 0 seconds reads the file once.
        // A file that does not exist yet counts as having no lines.
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> SendUntilWritten(int port, const std::string& file,
                                          const std::string& text, int tries) {
    std::vector<std::string> lines;
    for (int i = 0; i < tries && lines.empty(); ++i) {
        // Each try waits up to 50 ms, so the default 100 tries take about five seconds.
        if (!SendSyslog("udp", port, {text})) break;
        lines = WaitForLines(file, 1, 0.05);
    }
    return lines;
}

bool PortInUse(const std::string& protocol, int port) {
    bool tcp = protocol == "tcp";
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    bool used;
    if (tcp) {
        used = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        // Binding to all addresses also collides with a socket held on just one of them.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        used = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    }
    close(fd);
    return used;
}

std::vector<int> ZombieChildren() {
    std::vector<int> zombies;
    std::string me = std::to_string(getpid());
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The command name stands in parentheses and may itself contain spaces or ")", so the
        // fields are counted from the last one: after ") " come the state and the parent's pid.
        std::size_t close = stat.rfind(')');
        // The entry "." leads to /proc/stat, which describes no process and is passed over here.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (state == "Z" && ppid == me) zombies.push_back(std::atoi(e->d_name));
    }
    if (d) closedir(d);
    return zombies;
}

bool WaitUntil(const std::function<bool()>& done, double seconds, int stepMs) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    // A shell ended by a signal gives -1, which no exit status can be.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
