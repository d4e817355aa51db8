/*
 * A driver double that connects, disconnects and acts only as a test scripts it, appending each
 * call to `calls` and to the shareable `journal`. connect() succeeds unless a failure waits at the
 * front of connectFailures, and each queued failure is used once. The optional delays sleep on
 * appClock(), and aliveGuard() lets a call that outlives its adapter return without touching it.
 * Snapshots and models reach the owner only when a test calls sendSnapshot() or detectModel(). The
 * camera-reprobe and finished-job-file facets are this same object, offered or withheld by two
 * flags.
 */
#pragma once

#include <QStringList>

#include <deque>
#include <exception>

#include <memory>

#include "core/clock.h"
#include "printers/printer_adapter.h"

// A scripted driver for session tests: connect() succeeds or fails as queued, snapshots are sent
// on demand, and every call is recorded as a line ("pause:filament", "sendGcode:M104 S200\n"...).
// Delays run on the process clock (a ManualClock in tests), so a test can hold the driver inside
// a call while it acts.
class FakePrinterAdapter : public PrinterAdapter, public CameraReprobe, public FinishedJobFile {
public:
    explicit FakePrinterAdapter(PrinterAdapterCallbacks callbacks) : PrinterAdapter(std::move(callbacks)) {
        // Starts offline, so runtimeState() reports no LAN link until connect() succeeds or a
        // snapshot is sent.
        _state.lanConnected = false;
    }

    // Failures for the next connect() calls, in order; an empty queue means success.
    std::deque<std::exception_ptr> connectFailures;
    // Rethrown by every startCloudPrint() while set, after any delay; unlike connectFailures it is
    // not used up.
    std::exception_ptr startCloudPrintFailure;
    // Rethrown by disconnect() after lanConnected is already cleared, so a failed disconnect still
    // leaves the state offline.
    std::exception_ptr disconnectFailure;
    std::exception_ptr enableTimelapseFailure;
    // When set, connect() waits this long before its outcome, holding the driver mid-connect while
    // the test acts.
    std::optional<Duration> connectDelay;
    std::optional<Duration> disconnectDelay;
    std::optional<Duration> startCloudPrintDelay;
    // How long fetching the last job's time-lapse takes (it finds none).
    std::optional<Duration> timelapseDelay;
    // Returned as finishedJobKey().
    std::optional<QString> finishedKey;
    bool offersCameraReprobe = true;
    // The model the last reprobeCamera() was given.
    std::optional<QString> reprobedModel;
    bool offersFinishedJobFile = true;
    QStringList calls;
    // Also receives every call, and outlives the adapter when a test shares it.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();

    // Forces lanConnected on, whatever the test passes, stores the state for runtimeState() and
    // hands it to the owner through reportSnapshot().
    void sendSnapshot(PrinterRuntimeState state) {
        state.lanConnected = true;
        _state = state;
        reportSnapshot(state);
    }
    void detectModel(const QString& model) { reportModel(model); }

    QCoro::Task<void> connect() override {
        record(QStringLiteral("connect"));
        if (connectDelay) {
            // Taken before the wait: if the adapter is destroyed while sleeping, the call returns
            // without touching members or the failure queue.
            auto alive = aliveGuard();
            co_await appClock().sleep(*connectDelay);
            if (!alive)
                co_return;
        }
        // Failures are used front first; e.g. with two queued, the first two connects throw and
        // the third succeeds.
        if (!connectFailures.empty()) {
            auto failure = connectFailures.front();
            connectFailures.pop_front();
            std::rethrow_exception(failure);
        }
        _state.lanConnected = true;
        // Success marks a LAN-only connection.
        _state.state = RorediConnectionState::lanOnly;
        co_return;
    }
    QCoro::Task<void> disconnect() override {
        record(QStringLiteral("disconnect"));
        if (disconnectDelay) {
            auto alive = aliveGuard();
            co_await appClock().sleep(*disconnectDelay);
            if (!alive)
                co_return;
        }
        _state.lanConnected = false;
        if (disconnectFailure)
            std::rethrow_exception(disconnectFailure);
    }
    PrinterRuntimeState runtimeState() const override { return _state; }
    std::optional<QString> firmwareVersion() const override { return QStringLiteral("1.2.3"); }
    QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return std::nullopt; }
    QCoro::Task<void> startCloudPrint(Json job, QString) override {
        record(QStringLiteral("startCloudPrint:") + jsonStringOr(job, "jobId"));
        if (startCloudPrintDelay) {
            auto alive = aliveGuard();
            co_await appClock().sleep(*startCloudPrintDelay);
            if (!alive)
                co_return;
            // This line is journaled only when a delay was set, and it shows that the wait
            // completed.
            record(QStringLiteral("startCloudPrint done"));
        }
        if (startCloudPrintFailure)
            std::rethrow_exception(startCloudPrintFailure);
    }
    QCoro::Task<void> pause(std::optional<QString> type) override {
        // A pause without a type journals as "pause:-".
        record(QStringLiteral("pause:") + type.value_or(QStringLiteral("-")));
        co_return;
    }
    QCoro::Task<void> resume() override {
        record(QStringLiteral("resume"));
        co_return;
    }
    QCoro::Task<void> cancel() override {
        record(QStringLiteral("cancel"));
        co_return;
    }
    QCoro::Task<void> sendGcode(QString gcode) override {
        record(QStringLiteral("sendGcode:") + gcode);
        co_return;
    }
    QCoro::Task<void> jogPrinter(Json jog) override {
        record(QStringLiteral("jog:") + dumpJsonText(jog));
        co_return;
    }
    QCoro::Task<void> handleCustomCommand(QString command) override {
        record(QStringLiteral("custom:") + command);
        co_return;
    }
    QCoro::Task<void> enableTimelapse(bool enable) override {
        record(QStringLiteral("timelapse:") + (enable ? QStringLiteral("on") : QStringLiteral("off")));
        if (enableTimelapseFailure)
            std::rethrow_exception(enableTimelapseFailure);
        co_return;
    }
    QCoro::Task<std::optional<QString>> fetchTimelapseFile(QString) override {
        // Always yields no file; the optional delay only lengthens the call.
        record(QStringLiteral("fetchTimelapse"));
        if (timelapseDelay) {
            auto alive = aliveGuard();
            co_await appClock().sleep(*timelapseDelay);
            if (!alive)
                co_return std::nullopt;
        }
        co_return std::nullopt;
    }
    QCoro::Task<void> confirmPrintRemoval() override {
        record(QStringLiteral("confirmPrintRemoval"));
        co_return;
    }
    QCoro::Task<void> dismissTerminalState() override {
        record(QStringLiteral("dismissTerminalState"));
        co_return;
    }
    Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const override {
        // Reports the given serial and job id with the last state's status code; a missing job id
        // becomes JSON null.
        return Json{{"serialNumber", toStd(serial)},
                    {"status", _state.ostrelStatusCode},
                    {"jobId", jobId ? Json(toStd(*jobId)) : Json(nullptr)}};
    }
    Json buildOstrelStatusUpdate(const QString& serial, const std::optional<QString>& jobId) const override {
        // The update carries the same full status.
        return buildOstrelStatus(serial, jobId);
    }

    // A withheld facet is returned as nullptr, as for a driver that lacks it.
    CameraReprobe* cameraReprobe() override { return offersCameraReprobe ? this : nullptr; }
    FinishedJobFile* finishedJobFile() override { return offersFinishedJobFile ? this : nullptr; }

    QCoro::Task<void> reprobeCamera(std::optional<QString> model) override {
        record(QStringLiteral("reprobeCamera"));
        // Keeps the model, possibly nullopt, for tests to read.
        reprobedModel = std::move(model);
        co_return;
    }
    std::optional<QString> finishedJobKey() const override { return finishedKey; }
    // Only journals; there is no file to remove.
    void cleanupFinishedJobFile() override { record(QStringLiteral("cleanupFinishedJobFile")); }

private:
    // Each call line goes to both lists in the same order.
    void record(const QString& call) {
        calls << call;
        *journal << call;
    }

    PrinterRuntimeState _state;
};
