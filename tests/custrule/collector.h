// A central collector for the forwarding tests and benchmark: a plain
// rsyslogd of the test's own on loopback, taking RELP and syslog over tcp
// and udp on free ports and writing each record it receives, as it arrived,
// as one line of a file. It keeps its ports over a stop and a start, so
// that a rule forwarding to it finds it again; it is stopped by its pid.
#ifndef QARN_TESTS_CUSTRULE_COLLECTOR_H
#define QARN_TESTS_CUSTRULE_COLLECTOR_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class Collector {
public:
    // Its files go into `folder`, which must exist.
    explicit Collector(std::string folder);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // From the next start on, takes syslog over TLS too (`Target("tls")`),
    // presenting `cert` and `key`.
    void UseTls(const std::string& cert, const std::string& key) {
        tlsCert_ = cert;
        tlsKey_ = key;
    }

    // Starts it and waits (a few seconds at most) until it listens on its
    // relp and tcp ports; false if it did not.
    bool Start();
    // Stops it (SIGTERM, SIGKILL after a few seconds) and reaps it.
    void Stop();
    bool running() const { return pid_ > 0; }
    // Stops it reading its sockets (it keeps them, and the system goes on
    // taking what its buffers hold) until Resume.
    void Pause();
    void Resume();

    // The target a rule forwards to over `scheme` (relp, tcp, udp or tls).
    std::string Target(const std::string& scheme) const;
    // The file it writes: one received record a line.
    std::string file() const { return folder_ + "/received.log"; }

private:
    std::string folder_;
    int relpPort_ = 0;
    int tcpPort_ = 0;
    int udpPort_ = 0;
    int tlsPort_ = 0;
    std::string tlsCert_, tlsKey_;
    pid_t pid_ = -1;
};

// How often each number N appears in the lines of `file` that hold
// "seq=N " (a record the file holds twice counts twice).
std::map<long, int> SeqCounts(const std::string& file);

// "seq=FROM WORD" to "seq=TO-1 WORD", one message each: what SeqCounts
// counts again at the far end.
std::vector<std::string> Numbered(long from, long to, const std::string& word);

// How many of [0, n) `counts` lacks, and how many it holds more than once
// beyond the first.
void Tally(const std::map<long, int>& counts, long n, long& missing, long& duplicates);

#endif
