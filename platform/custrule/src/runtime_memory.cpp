/*
** The rules' runtime state kept in memory while a host serves
** (custrule_runtime.h: Keep, Status, Samples, History). Reading every
** rule's state, statistics and message file costs a few hundred
** microseconds a rule, too much to pay per request with many rules, so one
** thread reads them all once a second and the answers come from its last
** reading. A change this process makes is seen at once: it marks the
** reading old (NoteRuntimeChange) and the next answer reads the files
** again first.
**
** From the same readings each rule's counts per 10-second step are kept
** for an hour (history_ring.h). The engine's counters start again at 0
** when it starts, so a step counts what the counters grew by since the last
** reading of the same engine (its pid and start), and all of them after a
** new engine's start: never negative.
*/
#include <qarn/custrule.h>
#include <qarn/custrule_runtime.h>
#include <qarn/custrule_store.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "history_ring.h"
#include "runtime_view.h"
#include "store.h"

namespace qarn_engine {
namespace {

// Bumped by every change this process makes to what runs or is stored.
std::atomic<unsigned long> gChanges{0};

// What is kept of one rule besides its latest sample: the engine its
// counters were last read from, and its history.
struct Kept {
    QARNRuleRuntimeSample sample;
    int pid = 0;
    long long since = 0;
    unsigned long long last[HistoryRing::kCounters] = {};
    HistoryRing history;
};

void Counters(const QARNRuleRuntime& r, unsigned long long (&out)[HistoryRing::kCounters]) {
    out[0] = r.received;
    out[1] = r.failed;
    out[2] = r.dropped;
    out[3] = r.refused;
}

class Memory {
public:
    int Start() {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (thread_.joinable()) return 0;
        {
            std::lock_guard<std::mutex> kept(mutex_);
            stop_ = false;
            keeping_ = true;
        }
        Refresh(true);
        thread_ = std::thread([this] { Run(); });
        return 0;
    }

    void End() {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> kept(mutex_);
            stop_ = true;
            keeping_ = false;
            woken_.notify_all();
        }
        thread_.join();
        std::lock_guard<std::mutex> refreshing(refreshMutex_);
        std::lock_guard<std::mutex> kept(mutex_);
        order_.clear();
        kept_.clear();
        valid_ = false;
    }

    // The kept samples, read again first when this process changed
    // something since; false when not keeping (or the store unreadable).
    bool Samples(std::vector<QARNRuleRuntimeSample>& out) {
        if (!Fresh()) return false;
        std::lock_guard<std::mutex> kept(mutex_);
        if (!keeping_ || !valid_) return false;
        out.reserve(out.size() + order_.size());
        for (const std::string& name : order_) out.push_back(kept_.at(name)->sample);
        return true;
    }

    // The rule's history; false when not keeping or not kept.
    bool History(const std::string& name, QARNRuleHistory& out) {
        if (!Fresh()) return false;
        std::lock_guard<std::mutex> kept(mutex_);
        auto it = kept_.find(name);
        if (!keeping_ || it == kept_.end()) return false;
        out.step = HistoryRing::kStepSeconds;
        out.received = it->second->history.Steps(0);
        out.failed = it->second->history.Steps(1);
        out.dropped = it->second->history.Steps(2);
        out.refused = it->second->history.Steps(3);
        return true;
    }

private:
    bool Fresh() {
        {
            std::lock_guard<std::mutex> kept(mutex_);
            if (!keeping_) return false;
            if (valid_ && seen_ == gChanges.load()) return true;
        }
        return Refresh(false);
    }

    // Reads every rule's files and takes the reading in. One reading at a
    // time: a caller that waited for another's reading, begun after the
    // change it wants seen, takes that one (unless `always`). The store is
    // taken after refreshMutex_, never before: no caller may hold it (a
    // read of a request scope) when it comes here.
    bool Refresh(bool always) {
        std::lock_guard<std::mutex> refreshing(refreshMutex_);
        const unsigned long changes = gChanges.load();
        {
            std::lock_guard<std::mutex> kept(mutex_);
            if (!always && valid_ && seen_ == changes) return true;
        }
        std::vector<QARNRuleRuntimeSample> samples;
        if (ReadRuntime(samples) < 0) {
            std::lock_guard<std::mutex> kept(mutex_);
            valid_ = false;
            return false;
        }
        Take(samples, static_cast<long long>(std::time(nullptr)));
        std::lock_guard<std::mutex> kept(mutex_);
        seen_ = changes;
        valid_ = true;
        return true;
    }

    void Take(std::vector<QARNRuleRuntimeSample>& samples, long long now) {
        std::map<std::string, std::unique_ptr<Kept>> next;
        std::vector<std::string> order;
        std::lock_guard<std::mutex> kept(mutex_);
        for (QARNRuleRuntimeSample& s : samples) {
            const std::string name = s.runtime.name;
            auto it = kept_.find(name);
            std::unique_ptr<Kept> k;
            unsigned long long now_[HistoryRing::kCounters];
            Counters(s.runtime, now_);
            unsigned long long grew[HistoryRing::kCounters] = {};
            if (it != kept_.end()) {
                k = std::move(it->second);
                // Another engine (or the same one's counters gone down, which
                // only a restart does) counts from its start.
                const bool again = k->pid != s.runtime.pid || k->since != s.runtime.since;
                for (std::size_t c = 0; c < HistoryRing::kCounters; ++c)
                    grew[c] = !again && now_[c] >= k->last[c] ? now_[c] - k->last[c] : now_[c];
            } else {
                // First seen: what it counted before is not this host's to
                // know, so its steps start from here.
                k.reset(new Kept);
            }
            k->history.Add(now, grew);
            k->pid = s.runtime.pid;
            k->since = s.runtime.since;
            for (std::size_t c = 0; c < HistoryRing::kCounters; ++c) k->last[c] = now_[c];
            k->sample = std::move(s);
            if (next.count(name) == 0) order.push_back(name);
            next[name] = std::move(k);
        }
        kept_ = std::move(next);
        order_ = std::move(order);
    }

    void Run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> kept(mutex_);
                woken_.wait_for(kept, std::chrono::seconds(1), [this] { return stop_; });
                if (stop_) return;
            }
            // One snapshot of the store for the whole reading.
            QARNCustomizedRuleScope scope;
            Refresh(true);
        }
    }

    std::mutex threadMutex_;   // Start and End
    std::mutex refreshMutex_;  // one reading at a time; taken before mutex_
    std::mutex mutex_;         // everything below
    std::condition_variable woken_;
    std::thread thread_;
    bool stop_ = false;
    bool keeping_ = false;
    bool valid_ = false;
    unsigned long seen_ = 0;  // gChanges as of the reading kept
    std::vector<std::string> order_;
    std::map<std::string, std::unique_ptr<Kept>> kept_;
};

// Never destroyed: the thread may still run while the process exits.
Memory& TheMemory() {
    static Memory* memory = new Memory;
    return *memory;
}

}  // namespace

void NoteRuntimeChange() {
    gChanges.fetch_add(1);
}

}  // namespace qarn_engine

int QARNCustomizedRuleRuntimeKeep() {
    try {
        return qarn_engine::TheMemory().Start();
    } catch (...) {
        return -1;
    }
}

void QARNCustomizedRuleRuntimeKeepEnd() {
    try {
        qarn_engine::TheMemory().End();
    } catch (...) {
    }
}

int QARNCustomizedRuleRuntimeSamples(std::vector<QARNRuleRuntimeSample>& samples) {
    try {
        if (qarn_engine::TheMemory().Samples(samples)) return 0;
        return qarn_engine::ReadRuntime(samples);
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleRuntimeStatus(std::vector<QARNRuleRuntime>& rules) {
    try {
        std::vector<QARNRuleRuntimeSample> samples;
        if (QARNCustomizedRuleRuntimeSamples(samples) < 0) return -1;
        rules.reserve(rules.size() + samples.size());
        for (QARNRuleRuntimeSample& s : samples) rules.push_back(std::move(s.runtime));
        return 0;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleRuntimeHistory(const std::string& name, QARNRuleHistory& history) {
    try {
        // The kept state first: a reading takes the store after its own
        // lock, so the store must not be held here while waiting for one.
        QARNRuleHistory found;
        if (!qarn_engine::TheMemory().History(name, found)) {
            _CUSTOMIZED_RULE_tag rule{};
            if (qarn_store::Get(name, rule) < 0) return -1;
            found = QARNRuleHistory();  // not kept: no steps
            found.step = qarn_engine::HistoryRing::kStepSeconds;
        }
        history = std::move(found);
        return 0;
    } catch (...) {
        return -1;
    }
}
