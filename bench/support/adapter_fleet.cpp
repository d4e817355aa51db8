/*
 * Builds a set of printer adapters whose snapshot callback writes into a per-adapter Member
 * record, then reads counts back from those records. Call add first. connectAll spawns one connect
 * coroutine per member and spins until each member is connected or has an error. failed,
 * snapshots, countStates and online only read the records. disconnectAll spawns disconnects and
 * then destroys every member.
 */
#include "adapter_fleet.h"

#include <QElapsedTimer>

#include <cstdio>

#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "event_spin.h"

void AdapterFleet::add(const Factory& make) {
    auto member = std::make_unique<Member>();
    PrinterAdapterCallbacks cb;
    // The callback keeps a raw Member pointer; it stays valid while the member exists, since the
    // Member lives in its own heap block and growing _members moves only the unique_ptr.
    Member* raw = member.get();
    cb.onSnapshot = [raw](const PrinterRuntimeState& state) {
        if (state.lanConnected)
            ++raw->snapshots;
    };
    member->adapter = make(cb);
    _members.push_back(std::move(member));
}

QCoro::Task<void> AdapterFleet::connectMember(Member* member) {
    try {
        co_await member->adapter->connect();
        member->connected = true;
    } catch (const std::exception& e) {
        // A failing connect leaves connected false and stores the error text; a non-empty error is
        // what marks this member as finished for connectAll's wait.
        member->error = errorText(e);
    }
}

qint64 AdapterFleet::connectAll(int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (auto& m : _members)
        spawn(connectMember(m.get()), QStringLiteral("bench connect"));
    spin(
        [this] {
            for (const auto& m : _members)
                if (!m->connected && m->error.isEmpty())
                    return false;
            return true;
        },
        timeoutMs);
    // The elapsed time covers the whole spin, so after a timeout it is about timeoutMs.
    return timer.elapsed();
}

// Counts members still pending after a timeout as well as real failures; with shown 0 nothing is
// printed.
int AdapterFleet::failed(int shown) const {
    int failed = 0;
    for (const auto& m : _members)
        if (!m->connected) {
            ++failed;
            if (failed <= shown)
                std::fprintf(stderr, "connect failed: %s\n", qPrintable(m->error));
        }
    return failed;
}

int AdapterFleet::snapshots() const {
    int total = 0;
    for (const auto& m : _members)
        total += m->snapshots;
    return total;
}

int AdapterFleet::countStates(const std::function<bool(const PrinterRuntimeState&)>& test) const {
    int count = 0;
    for (const auto& m : _members)
        count += test(m->adapter->runtimeState()) ? 1 : 0;
    return count;
}

int AdapterFleet::online() const {
    return countStates([](const PrinterRuntimeState& state) { return state.lanConnected; });
}

void AdapterFleet::disconnectAll(int settleMs) {
    for (auto& m : _members)
        spawn(m->adapter->disconnect(), QStringLiteral("bench disconnect"));
    // With settleMs 0 no event loop runs here, so the members are destroyed straight after their
    // disconnects are spawned.
    if (settleMs > 0)
        spin([] { return false; }, settleMs);
    _members.clear();
}
