#include "collector.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "child.h"
#include "engine_support.h"
#include "free_port.h"

Collector::Collector(std::string folder)
    : folder_(std::move(folder)),
      relpPort_(FreePort("tcp")),
      tcpPort_(FreePort("tcp")),
      udpPort_(FreePort("udp")),
      tlsPort_(FreePort("tcp")) {}

Collector::~Collector() {
    Stop();
}

std::string Collector::Target(const std::string& scheme) const {
    int port = scheme == "relp"  ? relpPort_
               : scheme == "udp" ? udpPort_
               : scheme == "tls" ? tlsPort_
                                 : tcpPort_;
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

bool Collector::Start() {
    if (pid_ > 0) return true;
    const std::string conf = folder_ + "/collector.conf";
    std::ofstream out(conf);
    out << "global(workDirectory=\"" << folder_ << "\" maxMessageSize=\"65536\")\n"
        << "module(load=\"imrelp\")\nmodule(load=\"imtcp\")\nmodule(load=\"imudp\")\n"
        << "template(name=\"raw\" type=\"list\") { property(name=\"rawmsg\")"
           " constant(value=\"\\n\") }\n"
        << "ruleset(name=\"in\") { action(type=\"omfile\" file=\"" << file()
        << "\" template=\"raw\") }\n"
        << "input(type=\"imrelp\" port=\"" << relpPort_ << "\" ruleset=\"in\")\n"
        << "input(type=\"imtcp\" port=\"" << tcpPort_ << "\" ruleset=\"in\")\n"
        << "input(type=\"imudp\" port=\"" << udpPort_ << "\" ruleset=\"in\" rcvbufSize=\"4m\")\n";
    if (!tlsCert_.empty())
        out << "input(type=\"imtcp\" port=\"" << tlsPort_ << "\" ruleset=\"in\""
            << " streamDriver.name=\"ossl\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\""
            << " streamDriver.certFile=\"" << tlsCert_ << "\" streamDriver.keyFile=\"" << tlsKey_
            << "\" streamDriver.CAFile=\"" << tlsCert_ << "\")\n";
    out.close();
    const std::string pidFile = folder_ + "/collector.pid";
    unlink(pidFile.c_str());
    pid_ = qarntest::StartChild({"rsyslogd", "-n", "-f", conf, "-i", pidFile});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PortInUse("tcp", relpPort_) && PortInUse("tcp", tcpPort_) &&
            (tlsCert_.empty() || PortInUse("tcp", tlsPort_)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Stop();
    return false;
}

void Collector::Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Collector::Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

void Collector::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a paused one ends too
    bool timedOut = false;
    qarntest::WaitChild(pid_, 5, &timedOut);
    pid_ = -1;
}

std::map<long, int> SeqCounts(const std::string& file) {
    std::map<long, int> counts;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find("seq=");
        if (at == std::string::npos) continue;
        char* end = nullptr;
        long n = std::strtol(line.c_str() + at + 4, &end, 10);
        if (end && *end == ' ') ++counts[n];
    }
    return counts;
}

std::vector<std::string> Numbered(long from, long to, const std::string& word) {
    std::vector<std::string> m;
    for (long i = from; i < to; ++i) m.push_back("seq=" + std::to_string(i) + " " + word);
    return m;
}

void Tally(const std::map<long, int>& counts, long n, long& missing, long& duplicates) {
    missing = duplicates = 0;
    for (long i = 0; i < n; ++i) {
        auto it = counts.find(i);
        if (it == counts.end())
            ++missing;
        else
            duplicates += it->second - 1;
    }
}
