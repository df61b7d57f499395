#include "upload_turns.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "pipeline.h"

namespace watcher {

namespace {

// A thread waiting for its turn, on its own condition so that a turn given
// back wakes exactly the thread that takes it.
struct Waiter {
    std::condition_variable admitted_signal;
    bool admitted = false;
};

// Never destroyed: event threads may still upload while the process exits.
class Turns {
public:
    static Turns& instance() {
        static auto& turns = *new Turns;
        return turns;
    }

    void take() {
        std::unique_lock<std::mutex> guard(_lock);
        if (_waiting.empty() && _in_flight < _bound) {
            ++_in_flight;
            return;
        }
        Waiter self;
        _waiting.push_back(&self);
        self.admitted_signal.wait(guard, [&self] { return self.admitted; });
    }

    void give_back() {
        const std::lock_guard<std::mutex> guard(_lock);
        --_in_flight;
        _admit();
    }

    void set_bound(std::size_t bound) {
        const std::lock_guard<std::mutex> guard(_lock);
        _bound = std::max<std::size_t>(1, bound);
        _admit();
    }

    std::size_t bound() {
        const std::lock_guard<std::mutex> guard(_lock);
        return _bound;
    }

private:
    // Called with the lock held; a waiter leaves only once it holds the lock
    // again, so its condition outlives the notification.
    void _admit() {
        while (!_waiting.empty() && _in_flight < _bound) {
            Waiter* next = _waiting.front();
            _waiting.pop_front();
            next->admitted = true;
            ++_in_flight;
            next->admitted_signal.notify_one();
        }
    }

    std::mutex _lock;
    std::size_t _bound = MAX_UPLOADS_IN_FLIGHT;
    std::size_t _in_flight = 0;
    std::deque<Waiter*> _waiting;
};

}  // namespace

UploadTurn::UploadTurn() {
    Turns::instance().take();
}

UploadTurn::~UploadTurn() {
    Turns::instance().give_back();
}

void set_max_uploads_in_flight(std::size_t count) {
    Turns::instance().set_bound(count);
}

std::size_t max_uploads_in_flight() {
    return Turns::instance().bound();
}

}  // namespace watcher
