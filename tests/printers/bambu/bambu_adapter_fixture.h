/*
 * Test fixture for the printer adapter, wired to a simulated printer peer, a file server and a
 * manual clock. RecordingFiles replaces the adapter's file transfer and writes each call into a
 * RecordedFiles shared with the test, whose gates can hold uploads and deletions. Since both real
 * network traffic and timers on the manual clock matter, runDriven, runDrivenValue and
 * advanceUntil alternate real waits on the event loop with small clock steps, moving virtual time
 * only when nothing finishes in real time. TearDown disconnects the adapter and fails the test if
 * any log line contains the access code.
 */
#pragma once

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "core/one_shot.h"
#include "core/roredi_error.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "support/bambu_file_server.h"
#include "support/bambu_printer_peer.h"
#include "support/coro_test.h"

// What the adapter asked of the printer's file storage, one line per call ("upload Cube.3mf",
// "delete Cube.3mf yes" ...). Uploads and deletions can be held at a gate to order them.
struct RecordedFiles {
    // Lines in the formats built by RecordingFiles, appended in call order.
    QStringList calls;
    // When set, an upload records itself and then waits here, so a test sees the upload start
    // while holding it.
    std::shared_ptr<OneShot<void>> uploadGate;
    // When set, a deletion waits before recording, so shouldDelete is asked only once the gate
    // opens and its answer reflects the state at that moment.
    std::shared_ptr<OneShot<void>> deleteGate;
    // When set, an upload throws this text after passing its gate.
    std::optional<QString> uploadFailure;
};

class RecordingFiles : public BambuFileTransfer {
public:
    explicit RecordingFiles(std::shared_ptr<RecordedFiles> record) : _record(std::move(record)) {}

    void setModel(std::optional<QString> model) override {
        // No model is recorded as "model (none)".
        _record->calls << QStringLiteral("model ") + model.value_or(QStringLiteral("(none)"));
    }
    QCoro::Task<void> uploadFile(QString localPath, QString name) override {
        // Forwarding to static coroutines that take the record by value gives each coroutine frame
        // its own share of the record, and the frame never touches this.
        return upload(_record, std::move(localPath), std::move(name));
    }
    QCoro::Task<void> deleteFile(QString name, std::function<bool()> shouldDelete) override {
        return remove(_record, std::move(name), std::move(shouldDelete));
    }
    QCoro::Task<std::optional<QString>> downloadTimelapse(QString) override { return none(); }

private:
    static QCoro::Task<void> upload(std::shared_ptr<RecordedFiles> record, QString localPath, QString name) {
        // Recorded before any gate, with the size of the local file read at call time, in the form
        // "upload NAME from FILE (N bytes)".
        record->calls << QStringLiteral("upload %1 from %2 (%3 bytes)")
                             .arg(name, QFileInfo(localPath).fileName())
                             .arg(QFileInfo(localPath).size());
        if (auto gate = record->uploadGate)
            co_await gate->wait();
        if (record->uploadFailure)
            throw RorediError(*record->uploadFailure);
    }
    static QCoro::Task<void> remove(std::shared_ptr<RecordedFiles> record, QString name,
                                    std::function<bool()> shouldDelete) {
        if (auto gate = record->deleteGate)
            co_await gate->wait();
        // yes or no is what shouldDelete answers when the deletion runs; nothing is deleted, the
        // call is only recorded.
        record->calls << QStringLiteral("delete %1 %2").arg(name, shouldDelete() ? "yes" : "no");
    }
    static QCoro::Task<std::optional<QString>> none() { co_return std::nullopt; }

    std::shared_ptr<RecordedFiles> _record;
};

// A Bambu adapter for the simulated printer, with recorded file storage, a 3MF file server and
// virtual time.
class BambuAdapterFixture : public testing::Test {
protected:
    // Serves both as the peer's serial and as the config's lanSerial, so the adapter's config
    // matches the simulated printer.
    static constexpr const char* kSerial = "01S00A000000021";
    // The peer's access code; TearDown fails the test if any log line contains it.
    static inline const QString kCode = QStringLiteral("acc3ss42");

    void SetUp() override {
        appLog().clear();
        peer.start();
        files.start();
        // The temporary work directory must have been created.
        ASSERT_TRUE(work.isValid());
    }

    void TearDown() override {
        // The disconnect is driven through the manual clock while the peer is still running, since
        // fixture members outlive TearDown.
        if (adapter)
            runDriven(adapter->disconnect());
        adapter.reset();
        // Lets events queued by the disconnect and the adapter's destruction run before the log is
        // scanned.
        processEvents(10);
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    }

    // The record of the simulated printer, registered as "BMBU-T1".
    PrinterConfig adapterConfig(std::optional<QString> model = QStringLiteral("X1C"),
                                const QString& code = kCode) {
        // ipAddress comes from the running peer, so this needs SetUp to have run.
        PrinterConfig config;
        config.id = QStringLiteral("b1");
        config.type = PrinterType::bambu;
        config.lanSerial = QString::fromLatin1(kSerial);
        config.ipAddress = peer.address();
        config.accessCredential = code;
        config.model = std::move(model);
        config.cloudSerial = QStringLiteral("BMBU-T1");
        return config;
    }

    BambuPrinterAdapter& makeAdapter(std::optional<QString> model = QStringLiteral("X1C"),
                                     const QString& code = kCode) {
        const PrinterConfig config = adapterConfig(std::move(model), code);
        PrinterAdapterCallbacks callbacks;
        // Each snapshot the adapter reports is appended to states in order.
        callbacks.onSnapshot = [this](const PrinterRuntimeState& s) { states.push_back(s); };
        // The transfer object shares record with the fixture, so its calls stay readable after the
        // adapter owns it; assigning here destroys any earlier adapter.
        adapter = std::make_unique<BambuPrinterAdapter>(config, callbacks,
                                                        std::make_unique<RecordingFiles>(record));
        return *adapter;
    }

    // Connects and waits for the first full report.
    void connectAdapter() {
        runDriven(adapter->connect());
        // A snapshot exists only after the peer's first full report has reached the adapter.
        ASSERT_TRUE(advanceUntil([&] { return adapter->mqtt().lastSnapshot().has_value(); }));
    }

    // Runs a task that mixes real I/O with waits on the manual clock: virtual time moves only
    // while nothing else happens.
    void runDriven(QCoro::Task<void> task) {
        std::exception_ptr error;
        bool done = false;
        // Starts the task and has it set done, and error if it throws, when it ends.
        coro_test_detail::captureVoid(std::move(task), &error, &done);
        for (int i = 0; i < 600 && !done; ++i) {
            // Only when 20 of real waiting pass without the task ending does the clock step by
            // Duration(50); 600 rounds allow at most 30000 of virtual time.
            if (!waitUntil([&] { return done; }, 20))
                clock.advance(Duration(50));
        }
        // A task still running after the last round is turned into a runtime_error.
        if (!done)
            throw std::runtime_error("task did not finish");
        if (error)
            std::rethrow_exception(error);
    }

    template <typename T> T runDrivenValue(QCoro::Task<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        coro_test_detail::capture<T>(std::move(task), &value, &error, &done);
        // Twice the rounds of runDriven, so up to 1200 clock steps.
        for (int i = 0; i < 1200 && !done; ++i) {
            if (!waitUntil([&] { return done; }, 20))
                clock.advance(Duration(50));
        }
        if (!done)
            throw std::runtime_error("task did not finish");
        if (error)
            std::rethrow_exception(error);
        // value is set whenever the task ended without an error.
        return std::move(*value);
    }

    // Each step checks done in real time first and moves the clock only after a miss; the last
    // call to done() catches a condition met by the final step.
    bool advanceUntil(const std::function<bool()>& done, int steps = 400) {
        for (int i = 0; i < steps; ++i) {
            if (waitUntil(done, 20))
                return true;
            clock.advance(Duration(50));
        }
        return done();
    }

    void advance(Duration total, Duration step = Duration(500)) {
        // Moves in chunks of at most step with events processed between them, so a total of 1200
        // with step 500 goes 500, 500, 200.
        for (Duration d(0); d < total; d += step) {
            clock.advance(std::min(step, total - d));
            processEvents(5);
        }
    }

    // Log lines containing `text`.
    QStringList logLines(const QString& text) const {
        QStringList out;
        for (const QString& line : appLog().entries())
            if (line.contains(text))
                out << line;
        return out;
    }
    bool waitForLog(const QString& text) {
        // false if no matching line appears within advanceUntil's default steps.
        return advanceUntil([&] { return !logLines(text).isEmpty(); });
    }

    // The commands of one top-level kind the printer received, in order (for "print": the
    // command names, for the AMS change also its target).
    QStringList printCommands() {
        QStringList out;
        for (const Json& r : peer.requests()) {
            const Json& p = r["payload"];
            if (!p.contains("print"))
                continue;
            const QString command = jsonFieldText(p["print"], "command").value_or(QString());
            // Status polls are skipped so the list holds only the other commands.
            if (command == QLatin1String("push_status"))
                continue;
            // Filament-setting commands are dropped, and a filament change is listed with its
            // target, shown as -99 when the payload has none.
            if (command == QLatin1String("ams_change_filament"))
                out << QStringLiteral("ams_change_filament %1").arg(p["print"].value("target", -99));
            else if (command != QLatin1String("ams_filament_setting"))
                out << command;
        }
        return out;
    }

    // Reports `print` and waits until the adapter has seen its state.
    void reportState(const Json& print) {
        // Sent as a delta on the peer's control channel; the wait compares gcode_state without
        // regard to case.
        peer.control(Json{{"op", "delta"}, {"print", print}});
        const QString state = toQ(print.value("gcode_state", std::string())).toUpper();
        ASSERT_TRUE(advanceUntil([&] {
            const auto& s = adapter->mqtt().lastSnapshot();
            return s && s->gcodeState.toUpper() == state;
        }));
        // More event processing after the snapshot so work it queued can run before the test
        // checks.
        processEvents(20);
    }

    Json waitForProjectFile() {
        Json found;
        // Each step rescans every request and keeps the last project_file command seen; a null
        // Json is returned if none came in time.
        advanceUntil([&] {
            for (const Json& r : peer.requests())
                if (r["payload"].contains("print") &&
                    r["payload"]["print"].value("command", "") == "project_file")
                    found = r["payload"]["print"];
            return !found.is_null();
        });
        return found;
    }

    ManualClock clock;
    // Declared after clock so it is built after it and destroyed before it; while it lives the
    // code under test reads time from clock.
    ManualClock::Scope scope{clock};
    BambuPrinterPeer peer{BambuPrinterPeer::Options{{QString::fromLatin1(kSerial)}, kCode, {}, 8883}};
    BambuFileServer files;
    QTemporaryDir work;
    std::shared_ptr<RecordedFiles> record = std::make_shared<RecordedFiles>();
    // Reset in TearDown, before the members it talks to are destroyed.
    std::unique_ptr<BambuPrinterAdapter> adapter;
    std::vector<PrinterRuntimeState> states;
};
