// Connection deadlines and the cap: see connection_watch.h.
#include "connection_watch.h"

#include <sys/socket.h>

namespace qarnhost {

namespace {

// How often the deadlines are looked at: a request is cut at most this long
// after its deadline.
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

// The watch that notified a connection, found again through the library.
ConnectionWatch* gWatch = nullptr;

}  // namespace

// gWatch is set before the thread starts and is how the static request callbacks reach this
// object. It holds one pointer, so only one watch may exist at a time.
ConnectionWatch::ConnectionWatch(std::size_t cap, Clock::duration deadline)
    : cap_(cap), deadline_(deadline) {
    gWatch = this;
    watcher_ = std::thread([this] { WatchDeadlines(); });
}

// The flag is set under the mutex so that the watcher cannot miss it between its test and its
// wait. The lock is released before join because the watcher needs it to leave its loop. The
// library's callbacks must have ended by now, as they use the mutex and the records.
ConnectionWatch::~ConnectionWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
    gWatch = nullptr;
}

void ConnectionWatch::OnConnection(void* cls, MHD_Connection* connection, void** context,
                                   MHD_ConnectionNotificationCode code) {
    auto* watch = static_cast<ConnectionWatch*>(cls);
    std::lock_guard<std::mutex> lock(watch->mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Record record;
        // -1 marks a record that Cut leaves alone; it still counts towards the cap.
        record.fd = info != nullptr ? info->connect_fd : -1;
        record.since = Clock::now();
        watch->records_.push_back(record);
        // List nodes do not move, so this address stays valid as the connection's context until
        // the record is erased; self lets the close erase it without a search.
        Record& added = watch->records_.back();
        added.self = std::prev(watch->records_.end());
        *context = &added;
        // With a cap of 2, the third connection triggers a cut. The cut record remains listed
        // until its close is reported, so the list can exceed the cap for a while.
        if (watch->records_.size() > watch->cap_) watch->CutOldestIncomplete();
        return;
    }
    // Closed: forgotten under the lock before the library closes the socket,
    // so that no cut can reach a descriptor that was reused meanwhile.
    auto* record = static_cast<Record*>(*context);
    if (record == nullptr) return;
    watch->records_.erase(record->self);
    *context = nullptr;
}

// The socket context is the Record pointer that OnConnection stored. The caller must hold the
// mutex, or the record could be erased while in use.
ConnectionWatch::Record* ConnectionWatch::Find(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Record*>(info->socket_context) : nullptr;
}

// since is left as it was, so the body has only what remains of the same deadline.
void ConnectionWatch::HeadersIn(MHD_Connection* connection) {
    if (gWatch == nullptr) return;
    std::lock_guard<std::mutex> lock(gWatch->mutex_);
    if (Record* record = Find(connection)) record->state = State::Receiving;
}

void ConnectionWatch::Handling(MHD_Connection* connection, const std::string& what) {
    if (gWatch == nullptr) return;
    std::lock_guard<std::mutex> lock(gWatch->mutex_);
    if (Record* record = Find(connection)) {
        record->state = State::Answering;
        // Empty means "not in the handler" to StillHandled, so a request without a name is kept as
        // "-".
        record->handling = what.empty() ? "-" : what;
    }
}

// The connection stays protected from cuts while its answer goes out, but clearing the text takes
// it off StillHandled's list.
void ConnectionWatch::Answering(MHD_Connection* connection) {
    if (gWatch == nullptr) return;
    std::lock_guard<std::mutex> lock(gWatch->mutex_);
    if (Record* record = Find(connection)) {
        record->state = State::Answering;
        record->handling.clear();
    }
}

void ConnectionWatch::Completed(MHD_Connection* connection) {
    if (gWatch == nullptr) return;
    std::lock_guard<std::mutex> lock(gWatch->mutex_);
    if (Record* record = Find(connection)) {
        record->state = State::Waiting;
        // The deadline for the next request on a kept-alive connection starts here. The notify
        // below lets Drain cut this connection at once instead of at its next timed look.
        record->since = Clock::now();
        record->completedOne = true;
        record->handling.clear();
    }
    gWatch->changed_.notify_all();
}

void ConnectionWatch::Cut(Record& record, unsigned long long& counter) {
    if (record.fd < 0) return;
    // shutdown leaves the descriptor open, so its number cannot pass to another connection before
    // the library closes it.
    shutdown(record.fd, SHUT_RDWR);
    ++counter;
    // Cut once: the record stays until the library reports the close.
    record.fd = -1;
}

// The oldest connection that has not completed a request, else the oldest
// one waiting for its next request; never one being answered.
void ConnectionWatch::CutOldestIncomplete() {
    Record* idle = nullptr;
    for (Record& record : records_) {
        if (record.fd < 0 || record.state == State::Answering) continue;
        if (!record.completedOne) {
            Cut(record, cuts_.limit);
            return;
        }
        // A connection that completed an earlier request and is now sending another is Receiving,
        // and is passed over.
        if (idle == nullptr && record.state == State::Waiting) idle = &record;
    }
    if (idle != nullptr) Cut(*idle, cuts_.limit);
}

void ConnectionWatch::WatchDeadlines() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The wait releases the mutex, and an early wake-up merely brings the next look forward.
        // With a 10 s deadline, a record waiting since second 5 is cut at the first look after
        // second 15.
        changed_.wait_for(lock, kWatchPeriod);
        const Clock::time_point late = Clock::now() - deadline_;
        for (Record& record : records_)
            if (record.state != State::Answering && record.since < late)
                Cut(record, cuts_.deadline);
    }
}

// Repeats its pass because a connection whose answer finishes turns to Waiting and must then be
// cut, as must one accepted meanwhile. A zero wait makes a single pass. On return, cut connections
// may still be listed and some may still be answering.
void ConnectionWatch::Drain(Clock::duration wait) {
    const Clock::time_point until = Clock::now() + wait;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool answering = false;
        for (Record& record : records_) {
            if (record.state == State::Answering)
                answering = true;
            else
                Cut(record, cuts_.stop);
        }
        if (!answering || Clock::now() >= until) return;
        changed_.wait_until(lock, std::min(until, Clock::now() + kWatchPeriod));
    }
}

std::vector<std::string> ConnectionWatch::StillHandled() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> handled;
    for (const Record& record : records_)
        if (!record.handling.empty()) handled.push_back(record.handling);
    return handled;
}

// Includes connections already cut whose close the library has not reported yet.
std::size_t ConnectionWatch::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

ConnectionWatch::Cuts ConnectionWatch::CutSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cuts_;
}

}  // namespace qarnhost
