// Which connections `qarn-host serve` keeps: every connection is watched from
// accept to close, so that slow or idle clients cannot hold the host.
//
// The HTTP library's only clock is an idle timeout, which a client resets
// with one byte now and then, and its connection cap is shared by everyone.
// So each connection must deliver a whole request (headers and body) within
// a deadline counted from when the host began waiting for it, and once the
// connections near the cap the oldest that has not yet completed a request
// is cut off to make room. A connection whose request is being answered is
// never cut. Cutting is shutdown(2) of the socket: the library then sees the
// connection end and closes it in its own thread.
#ifndef QARN_HOST_CONNECTION_WATCH_H
#define QARN_HOST_CONNECTION_WATCH_H

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarnhost {

class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `cap`: connections kept before the oldest idle or incomplete ones are
    // cut; `deadline`: how long a whole request may take to arrive.
    ConnectionWatch(std::size_t cap, Clock::duration deadline);
    ~ConnectionWatch();  // stops the deadline thread
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // The library's connection callback (MHD_OPTION_NOTIFY_CONNECTION, with
    // this object as its argument).
    static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                             MHD_ConnectionNotificationCode code);

    // A request's headers are in / it is in the host's handler, `what`
    // naming it for the log (called again as more is known) / its answer is
    // queued or being sent / its answer went out (or the request ended
    // otherwise).
    static void HeadersIn(MHD_Connection* connection);
    static void Handling(MHD_Connection* connection, const std::string& what);
    static void Answering(MHD_Connection* connection);
    static void Completed(MHD_Connection* connection);

    // At stop: cuts every connection that is not being answered, then waits
    // until none is being answered or `wait` has passed.
    void Drain(Clock::duration wait);

    // What the requests still in the handler are (their `what`).
    std::vector<std::string> StillHandled();

    std::size_t Count();

    // Connections cut so far: past their deadline, to make room under the
    // cap, at the stop.
    struct Cuts {
        unsigned long long deadline = 0, limit = 0, stop = 0;
    };
    Cuts CutSoFar();

private:
    enum class State { Waiting, Receiving, Answering };
    struct Record {
        int fd = -1;
        State state = State::Waiting;
        Clock::time_point since;  // when the host began waiting for the request
        bool completedOne = false;
        std::string handling;  // while in the handler: what the request is
        std::list<Record>::iterator self;
    };

    static Record* Find(MHD_Connection* connection);
    // Cuts `record` once, counting it in `counter`.
    static void Cut(Record& record, unsigned long long& counter);
    void CutOldestIncomplete();  // holds mutex_
    void WatchDeadlines();

    const std::size_t cap_;
    const Clock::duration deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Record> records_;  // oldest connection first
    Cuts cuts_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace qarnhost

#endif
