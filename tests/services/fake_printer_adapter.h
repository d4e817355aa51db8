#pragma once

#include <QStringList>

#include <deque>
#include <exception>

#include "printers/finished_job_hooks.h"
#include "printers/printer_adapter.h"

// A scripted driver for session tests: connect() succeeds or fails as queued, snapshots are sent
// on demand, and every call is recorded as a line ("pause:filament", "sendGcode:M104 S200\n"...).
class FakePrinterAdapter : public PrinterAdapter, public FinishedJobHooks {
public:
    explicit FakePrinterAdapter(PrinterAdapterCallbacks callbacks) : PrinterAdapter(std::move(callbacks)) {
        _state.lanConnected = false;
    }

    // Failures for the next connect() calls, in order; an empty queue means success.
    std::deque<std::exception_ptr> connectFailures;
    std::exception_ptr startCloudPrintFailure;
    std::optional<QString> finishedKey;
    bool offersFinishedJobHooks = true;
    QStringList calls;

    void sendSnapshot(PrinterRuntimeState state) {
        state.lanConnected = true;
        _state = state;
        reportSnapshot(state);
    }
    void detectModel(const QString& model) { reportModel(model); }

    QCoro::Task<void> connect() override {
        calls << QStringLiteral("connect");
        if (!connectFailures.empty()) {
            auto failure = connectFailures.front();
            connectFailures.pop_front();
            std::rethrow_exception(failure);
        }
        _state.lanConnected = true;
        _state.state = RorediConnectionState::lanOnly;
        co_return;
    }
    QCoro::Task<void> disconnect() override {
        calls << QStringLiteral("disconnect");
        _state.lanConnected = false;
        co_return;
    }
    PrinterRuntimeState runtimeState() const override { return _state; }
    std::optional<QString> firmwareVersion() const override { return QStringLiteral("1.2.3"); }
    QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return std::nullopt; }
    QCoro::Task<void> startCloudPrint(Json job, QString) override {
        calls << QStringLiteral("startCloudPrint:") + jsonStringOr(job, "jobId");
        if (startCloudPrintFailure)
            std::rethrow_exception(startCloudPrintFailure);
        co_return;
    }
    QCoro::Task<void> pause(std::optional<QString> type) override {
        calls << QStringLiteral("pause:") + type.value_or(QStringLiteral("-"));
        co_return;
    }
    QCoro::Task<void> resume() override {
        calls << QStringLiteral("resume");
        co_return;
    }
    QCoro::Task<void> cancel() override {
        calls << QStringLiteral("cancel");
        co_return;
    }
    QCoro::Task<void> sendGcode(QString gcode) override {
        calls << QStringLiteral("sendGcode:") + gcode;
        co_return;
    }
    QCoro::Task<void> jogPrinter(Json jog) override {
        calls << QStringLiteral("jog:") + dumpJsonText(jog);
        co_return;
    }
    QCoro::Task<void> handleCustomCommand(QString command) override {
        calls << QStringLiteral("custom:") + command;
        co_return;
    }
    QCoro::Task<void> enableTimelapse(bool enable) override {
        calls << QStringLiteral("timelapse:") + (enable ? QStringLiteral("on") : QStringLiteral("off"));
        co_return;
    }
    QCoro::Task<void> confirmPrintRemoval() override {
        calls << QStringLiteral("confirmPrintRemoval");
        co_return;
    }
    QCoro::Task<void> dismissTerminalState() override {
        calls << QStringLiteral("dismissTerminalState");
        co_return;
    }
    Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const override {
        return Json{{"serialNumber", toStd(serial)},
                    {"status", _state.ostrelStatusCode},
                    {"jobId", jobId ? Json(toStd(*jobId)) : Json(nullptr)}};
    }
    Json buildOstrelStatusUpdate(const QString& serial, const std::optional<QString>& jobId) const override {
        return buildOstrelStatus(serial, jobId);
    }

    QCoro::Task<void> reprobeCamera() override {
        calls << QStringLiteral("reprobeCamera");
        co_return;
    }
    std::optional<QString> finishedJobKey() const override { return finishedKey; }
    void cleanupFinishedJobFile() override { calls << QStringLiteral("cleanupFinishedJobFile"); }

private:
    PrinterRuntimeState _state;
};
