// The statistics refresh: one worker thread per window that reads the store's
// counts, and the hand-over of each reading to the GUI thread.
#include <pthread.h>

#include <atomic>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QEvent>

#include "console_internal.h"
#include "save_to_db.h"

namespace gui_app {

namespace {

// Carries nothing: the reading waits in the shared state, so that the hand-over
// is guarded by our own lock.
constexpr QEvent::Type STATS_EVENT = static_cast<QEvent::Type>(QEvent::User + 1);

// Never destroyed: a worker may end after main has returned.
std::atomic<int>& live_workers() {
    static auto* count = new std::atomic<int>(0);
    return *count;
}

void refresh_worker(const std::shared_ptr<StatsShared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->requested || shared->closing; });
        if (shared->closing) {
            break;
        }
        shared->requested = false;
        shared->running = true;
        lock.unlock();
        std::optional<save_to_db::DbStats> stats;
        try {
            stats = save_to_db::get_db_stats();
        } catch (...) {
            // A store that cannot be reached: no reading, the labels stay.
        }
        lock.lock();
        shared->running = false;
        if (stats && shared->receiver != nullptr) {
            shared->reading = *stats;
            if (shared->in_transit == 0) {
                ++shared->in_transit;
                QCoreApplication::postEvent(shared->receiver, new QEvent(STATS_EVENT));
            }
        }
    }
    lock.unlock();
    --live_workers();
}

}  // namespace

int live_stats_workers() {
    return live_workers().load();
}

StatsRefresher::StatsRefresher(Apply apply, QObject* parent)
    : QObject(parent), _shared(std::make_shared<StatsShared>()), _apply(std::move(apply)) {
    _shared->receiver = this;
    ++live_workers();
    std::thread worker([shared = _shared] { refresh_worker(shared); });
    pthread_setname_np(worker.native_handle(), "StatsRefresh");
    worker.detach();
}

StatsRefresher::~StatsRefresher() {
    {
        std::lock_guard lock(_shared->mutex);
        _shared->closing = true;
        _shared->receiver = nullptr;
    }
    _shared->wake.notify_all();
}

void StatsRefresher::request() {
    {
        std::lock_guard lock(_shared->mutex);
        _shared->requested = true;
    }
    _shared->wake.notify_one();
}

bool StatsRefresher::busy() const {
    std::lock_guard lock(_shared->mutex);
    return _shared->requested || _shared->running || _shared->in_transit > 0;
}

void StatsRefresher::customEvent(QEvent* /*event*/) {
    // The only events this object is sent are its readings.
    std::optional<save_to_db::DbStats> reading;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->in_transit = 0;
        reading.swap(_shared->reading);
    }
    if (reading) {
        _apply(*reading);
    }
}

}  // namespace gui_app
