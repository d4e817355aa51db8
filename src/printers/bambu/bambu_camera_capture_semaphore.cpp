/*
 * Limits how many camera grabs run at once with a counter and a first-come queue kept in one
 * shared State. acquire records when each printer last asked and takes a slot at once only when
 * nobody is waiting and the count is under the cap. Otherwise it queues a one-shot and waits for
 * it. Slot::release lowers the count and calls handOut, which wakes waiters oldest first while the
 * cap allows. The cap is worked out again each time from the printers that asked within the
 * window.
 */
#include "printers/bambu/bambu_camera_capture_semaphore.h"

#include <algorithm>

#include "core/one_shot.h"

struct BambuCameraCaptureSemaphore::State {
    QHash<QString, Duration> lastRequest; // monotonic
    int running = 0;
    std::deque<std::shared_ptr<OneShot<void>>> waiters;

    // Drops printers whose last request is older than window before counting, so the cap falls as
    // printers go quiet; for example, 7 recent printers give (7 + 4) / 5 = 2.
    int limit() {
        const Duration now = appClock().monotonic();
        for (auto it = lastRequest.begin(); it != lastRequest.end();) {
            if (now - it.value() > window)
                it = lastRequest.erase(it);
            else
                ++it;
        }
        return limitFor(static_cast<int>(lastRequest.size()));
    }

    // Hands free slots to the waiters, oldest first.
    void handOut() {
        const int cap = limit();
        while (running < cap && !waiters.empty()) {
            auto next = std::move(waiters.front());
            waiters.pop_front();
            // The count is raised here for the waiter, so the woken acquire returns its Slot
            // without raising it again.
            ++running;
            next->complete();
        }
    }
};

BambuCameraCaptureSemaphore::BambuCameraCaptureSemaphore() : _state(std::make_shared<State>()) {}
BambuCameraCaptureSemaphore::~BambuCameraCaptureSemaphore() = default;

BambuCameraCaptureSemaphore& BambuCameraCaptureSemaphore::shared() {
    static BambuCameraCaptureSemaphore semaphore;
    return semaphore;
}

int BambuCameraCaptureSemaphore::limitFor(int printers) {
    // For example, 0 printers give 4 / 5 = 0, clamped up to 1; 11 give 3; 50 give 10, clamped down
    // to maxLimit.
    return std::clamp((printers + 4) / 5, 1, maxLimit);
}

int BambuCameraCaptureSemaphore::running() const {
    return _state->running;
}

int BambuCameraCaptureSemaphore::waiting() const {
    return static_cast<int>(_state->waiters.size());
}

BambuCameraCaptureSemaphore::Slot& BambuCameraCaptureSemaphore::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // Gives back the slot this Slot already holds before taking over the other one, so no slot
        // is counted twice or lost.
        release();
        _state = std::move(other._state);
    }
    return *this;
}

void BambuCameraCaptureSemaphore::Slot::release() {
    // Moving the state out first makes a second release, or a release on a moved-from Slot, do
    // nothing.
    auto state = std::move(_state);
    if (!state)
        return;
    --state->running;
    state->handOut();
}

QCoro::Task<BambuCameraCaptureSemaphore::Slot> BambuCameraCaptureSemaphore::acquire(QString printerId) {
    // The local shared_ptr keeps State alive across the suspension below.
    const std::shared_ptr<State> state = _state;
    state->lastRequest.insert(printerId, appClock().monotonic());
    // Checking for waiters first keeps the order: a new caller cannot take a slot ahead of callers
    // already queued.
    if (state->waiters.empty() && state->running < state->limit()) {
        ++state->running;
        co_return Slot(state);
    }
    auto shot = std::make_shared<OneShot<void>>();
    state->waiters.push_back(shot);
    // A cap that grew with this request frees a slot at once.
    state->handOut();
    co_await shot->wait();
    co_return Slot(state);
}
