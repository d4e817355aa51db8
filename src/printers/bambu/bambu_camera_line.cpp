/*
 * Queues camera connections per host address, one holder at a time. Each acquire puts a Ticket at
 * the tail of its host's queue and waits on the ticket before it. Hold::release finishes its own
 * ticket, which wakes the next caller. A caller that times out chains its ticket to the one before
 * it, so the callers behind it are woken in order. HostState also records the current holder's
 * purpose and the release time used for the cool-down.
 */
#include "printers/bambu/bambu_camera_line.h"

#include <utility>

#include "core/one_shot.h"

CameraLineBusy::CameraLineBusy(const QString& holder)
    : RorediError(QStringLiteral("camera connection busy (%1)").arg(holder)), _holder(holder) {}

// One place in a host's queue. The caller after it waits for `finished`; a caller that gave up
// forwards its own finish to the place before it, so the queue behind it keeps its order.
struct BambuCameraLine::Ticket {
    bool finished = false;
    std::shared_ptr<OneShot<void>> done = std::make_shared<OneShot<void>>();
    std::shared_ptr<Ticket> forward;

    void finish() {
        finished = true;
        done->complete();
        // Passes the finish along to the ticket of a caller that gave up, so the chain keeps
        // moving to the next live waiter.
        if (auto next = std::move(forward))
            next->finish();
    }
};

struct BambuCameraLine::HostState {
    std::shared_ptr<Ticket> last;
    std::optional<QString> holder;
    std::optional<Duration> releasedAt; // monotonic
};

BambuCameraLine::Hold& BambuCameraLine::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        _state = std::move(other._state);
        _ticket = std::move(other._ticket);
    }
    return *this;
}

void BambuCameraLine::Hold::release() {
    auto ticket = std::move(_ticket);
    auto state = std::move(_state);
    if (!ticket || !state)
        return;
    state->holder.reset();
    state->releasedAt = appClock().monotonic();
    // The tail is cleared only when nobody queued behind this holder; then the next acquire finds
    // no previous ticket and does not wait.
    if (state->last == ticket)
        state->last.reset();
    ticket->finish();
}

BambuCameraLine& BambuCameraLine::shared() {
    static BambuCameraLine line;
    return line;
}

std::optional<QString> BambuCameraLine::holder(const QString& host) const {
    const auto it = _hosts.constFind(host);
    return it == _hosts.constEnd() ? std::nullopt : (*it)->holder;
}

QCoro::Task<BambuCameraLine::Hold> BambuCameraLine::acquire(QString host, QString purpose,
                                                            std::optional<Duration> maxWait) {
    // operator[] inserts a null entry for a new host. Host states are created on first use and
    // never removed.
    std::shared_ptr<HostState>& slot = _hosts[host];
    if (!slot)
        slot = std::make_shared<HostState>();
    // Only the shared state is used after the first suspension, never `this`.
    const std::shared_ptr<HostState> state = slot;
    auto mine = std::make_shared<Ticket>();
    // This ticket becomes the tail, and the previous tail is the one this caller waits for.
    const std::shared_ptr<Ticket> previous = std::exchange(state->last, mine);
    // A finished previous ticket means the line is already free.
    if (previous && !previous->finished) {
        if (!maxWait) {
            co_await previous->done->wait();
        } else {
            bool gaveUp = false;
            try {
                co_await previous->done->wait(*maxWait, QStringLiteral("camera line"));
            } catch (const TimeoutError&) {
                gaveUp = true;
            }
            if (gaveUp) {
                // If the previous ticket finished just as the wait ran out, this ticket finishes
                // at once so nobody behind it is left waiting; otherwise it finishes when the
                // previous one does.
                if (previous->finished)
                    mine->finish();
                else
                    previous->forward = mine;
                // If nobody queued behind this caller, its finished ticket is cleared from the
                // tail.
                if (state->last == mine && mine->finished)
                    state->last.reset();
                throw CameraLineBusy(state->holder.value_or(QStringLiteral("another connection")));
            }
        }
    }
    // For example, a release 500 ms ago with coolDown of 1500 ms means a 1000 ms sleep before
    // taking the line.
    if (state->releasedAt) {
        const Duration since = appClock().monotonic() - *state->releasedAt;
        if (since < coolDown)
            co_await appClock().sleep(coolDown - since);
    }
    // The holder is set only after the wait, so holder() names the connection that actually has
    // the line.
    state->holder = purpose;
    co_return Hold(state, mine);
}
