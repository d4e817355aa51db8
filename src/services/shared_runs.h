#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/lifetime.h"
#include "core/one_shot.h"
#include "core/task_runner.h"

// Runs shared by key: concurrent searches that need the same discovery or sweep await one run
// instead of starting their own. A run is stored under its key while it runs and removed when it
// completes; every caller that joined it gets its result (or its failure).
template <typename T> class SharedRuns {
public:
    using Start = std::function<QCoro::Task<T>()>;

    // The run stored under `key`, else a new one made by `start` (a plain function returning the
    // task of a named coroutine; it is called only when no run is stored).
    QCoro::Task<T> join(QString key, Start start) {
        auto waiter = std::make_shared<OneShot<T>>();
        auto it = _runs.find(key);
        if (it != _runs.end()) {
            it->second->waiters.push_back(waiter);
        } else {
            auto run = std::make_shared<Run>();
            run->waiters.push_back(waiter);
            _runs[key] = run;
            ++_started;
            spawn(_drive(this, _lifetime.guard(), key, run, start()), QStringLiteral("Shared search ") + key);
        }
        co_return co_await waiter->wait();
    }

    bool running(const QString& key) const { return _runs.count(key) > 0; }
    bool empty() const { return _runs.empty(); }
    // How many runs were started so far (joins not counted).
    int started() const { return _started; }

    // Waits until every run in flight now has completed; their failures are ignored.
    QCoro::Task<void> waitAll() {
        std::vector<std::shared_ptr<OneShot<T>>> waiters;
        for (auto& [key, run] : _runs) {
            waiters.push_back(std::make_shared<OneShot<T>>());
            run->waiters.push_back(waiters.back());
        }
        for (auto& waiter : waiters) {
            try {
                co_await waiter->wait();
            } catch (...) {
            }
        }
    }

private:
    struct Run {
        std::vector<std::shared_ptr<OneShot<T>>> waiters;
    };

    static QCoro::Task<void> _drive(SharedRuns* self, Lifetime::Guard alive, QString key,
                                    std::shared_ptr<Run> run, QCoro::Task<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        if (alive) {
            auto it = self->_runs.find(key);
            if (it != self->_runs.end() && it->second == run)
                self->_runs.erase(it);
        }
        for (auto& waiter : run->waiters) {
            if (error)
                waiter->fail(error);
            else
                waiter->complete(*value);
        }
    }

    std::map<QString, std::shared_ptr<Run>> _runs;
    int _started = 0;
    Lifetime _lifetime;
};
