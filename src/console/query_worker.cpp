// The Candidates view's query thread and the hand-over of finished results
// to the GUI thread.
#include "query_worker.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <QCoreApplication>

namespace gui_app {

namespace {

constexpr QEvent::Type RESULT_EVENT = static_cast<QEvent::Type>(QEvent::User + 2);

// Never destroyed: a worker may end after main has returned.
std::atomic<int>& live_workers() {
    static auto* count = new std::atomic<int>(0);
    return *count;
}

}  // namespace

struct QueryWorker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<int, Job>> jobs;
    int running_slot = -1;
    bool closing = false;
    // Finished results not yet applied, and whether the receiver has been
    // told of them.
    std::deque<Apply> finished;
    bool in_transit = false;
    QObject* receiver = nullptr;
};

namespace {

void work(const std::shared_ptr<QueryWorker::Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return !shared->jobs.empty() || shared->closing; });
        if (shared->closing) {
            break;
        }
        auto [slot, job] = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        shared->running_slot = slot;
        lock.unlock();
        QueryWorker::Apply apply;
        try {
            apply = job();
        } catch (...) {
            // The job reports its own failures; one that escapes applies
            // nothing.
        }
        // The job's captures go with it here, off the GUI thread and
        // outside the lock.
        job = nullptr;
        lock.lock();
        shared->running_slot = -1;
        if (apply && shared->receiver != nullptr) {
            shared->finished.push_back(std::move(apply));
            if (!shared->in_transit) {
                shared->in_transit = true;
                QCoreApplication::postEvent(shared->receiver, new QEvent(RESULT_EVENT));
            }
        }
    }
    // Whatever is left is destroyed outside the lock.
    std::deque<std::pair<int, QueryWorker::Job>> left;
    left.swap(shared->jobs);
    lock.unlock();
    left.clear();
    --live_workers();
}

}  // namespace

int live_query_workers() {
    return live_workers().load();
}

QueryWorker::QueryWorker(const char* thread_name, QObject* parent)
    : QObject(parent), _shared(std::make_shared<Shared>()) {
    _shared->receiver = this;
    ++live_workers();
    std::thread worker([shared = _shared] { work(shared); });
    pthread_setname_np(worker.native_handle(), thread_name);
    worker.detach();
}

QueryWorker::~QueryWorker() {
    std::deque<std::pair<int, Job>> dropped;
    std::deque<Apply> unapplied;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->closing = true;
        _shared->receiver = nullptr;
        dropped.swap(_shared->jobs);
        unapplied.swap(_shared->finished);
    }
    _shared->wake.notify_all();
}

void QueryWorker::submit(int slot, Job job) {
    Job replaced;
    {
        std::lock_guard lock(_shared->mutex);
        bool queued = false;
        for (auto& entry : _shared->jobs) {
            if (entry.first == slot) {
                replaced = std::exchange(entry.second, std::move(job));
                queued = true;
                break;
            }
        }
        if (!queued) {
            _shared->jobs.emplace_back(slot, std::move(job));
        }
    }
    _shared->wake.notify_one();
}

void QueryWorker::cancel(int slot) {
    Job dropped;
    std::lock_guard lock(_shared->mutex);
    for (auto it = _shared->jobs.begin(); it != _shared->jobs.end(); ++it) {
        if (it->first == slot) {
            dropped = std::move(it->second);
            _shared->jobs.erase(it);
            break;
        }
    }
}

bool QueryWorker::busy() const {
    std::lock_guard lock(_shared->mutex);
    return !_shared->jobs.empty() || _shared->running_slot >= 0 || !_shared->finished.empty();
}

void QueryWorker::customEvent(QEvent* /*event*/) {
    // The only events this object is sent are its results.
    std::deque<Apply> ready;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->in_transit = false;
        ready.swap(_shared->finished);
    }
    for (Apply& apply : ready) {
        try {
            apply();
        } catch (...) {
            // A result that cannot be shown leaves the view as it was.
        }
    }
}

}  // namespace gui_app
