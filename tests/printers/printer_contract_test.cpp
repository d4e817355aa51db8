/*
 * Tests the contract shared by all printer drivers. This covers the empty runtime state, Ostrel
 * status code wording and activity, camera health values and extruder labels. It also covers the
 * PrinterAdapter base class's defaults and its callbacks. MinimalAdapter overrides only the
 * required methods, which shows what the base class supplies by itself. Its reports travel through
 * the PrinterAdapterCallbacks given at construction, and with no callbacks they do nothing.
 */
#include <gtest/gtest.h>

#include "printers/camera_health.h"
#include "printers/extruder_label.h"
#include "printers/ostrel_status.h"
#include "printers/printer_adapter.h"
#include "printers/printer_runtime_state.h"
#include "support/coro_test.h"

namespace {

TEST(PrinterRuntimeStateTest, EmptyStateIsOfflineWithNothingKnown) {
    const PrinterRuntimeState s = PrinterRuntimeState::empty();
    EXPECT_EQ(s.state, RorediConnectionState::offline);
    EXPECT_EQ(s.ostrelStatusCode, 0);
    // In the empty state no connection, rejection, error or reading is present.
    EXPECT_FALSE(s.cloudConnected || s.lanConnected || s.accessCodeRejected || s.cloudKeyRejected);
    EXPECT_FALSE(s.cloudError);
    EXPECT_FALSE(s.cameraHealth);
    EXPECT_FALSE(s.reportedAt || s.nozzleTemp || s.nozzleTarget || s.bedTemp || s.bedTarget || s.chamber ||
                 s.targetChamber || s.progressDetail || s.jobId || s.printSeconds || s.filamentUsed ||
                 s.estimatedTime || s.gcodeState || s.developerMode);
    EXPECT_FALSE(s.isActive());
    PrinterRuntimeState changed = s;
    changed.cameraHealth = CameraHealth::ok();
    // cameraHealth is part of equality, so a change in camera health alone makes the states
    // differ.
    EXPECT_NE(changed, s);
}

TEST(OstrelStatusTest, StatusLinesAndActiveCodes) {
    struct Case {
        int code;
        const char* line;
        const char* bambuLine;
        bool active;
    };
    // Only 2, 3 and 4 count as active. Codes without a wording of their own, including 1, 5, 8,
    // 11, 13 and -1, read Idle. The bambu wording differs only for 3.
    const Case cases[] = {
        {0, "Idle", "Idle", false},
        {1, "Idle", "Idle", false},
        {2, "Preparing", "Preparing", true},
        {3, "Job Printing", "Printing", true},
        {4, "Paused", "Paused", true},
        {5, "Idle", "Idle", false},
        {6, "Canceling", "Canceling", false},
        {7, "Complete", "Complete", false},
        {8, "Idle", "Idle", false},
        {10, "Changing filament", "Changing filament", false},
        {11, "Idle", "Idle", false},
        {12, "Error", "Error", false},
        {13, "Idle", "Idle", false},
        {14, "Door open", "Door open", false},
        {15, "Clear build plate", "Clear build plate", false},
        {-1, "Idle", "Idle", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OstrelStatus::line(c.code), c.line) << c.code;
        EXPECT_EQ(OstrelStatus::line(c.code, OstrelStatus::Wording::bambu), c.bambuLine) << c.code;
        EXPECT_EQ(OstrelStatus::isActive(c.code), c.active) << c.code;
    }
}

TEST(CameraHealthTest, SharedValuesAndExtruderLabels) {
    EXPECT_EQ(CameraHealth::ok(), (CameraHealth{CameraIssueKind::none, "Camera OK", "", ""}));
    EXPECT_EQ(CameraHealth::probing(),
              (CameraHealth{CameraIssueKind::probing, QString::fromUtf8("Checking camera\u2026"), "", ""}));
    // Extruders 0 and 1 have names, other numbers print as they are, and no extruder prints
    // "(none)".
    EXPECT_EQ(extruderLabel(0), "0/main-right");
    EXPECT_EQ(extruderLabel(1), "1/deputy-left");
    EXPECT_EQ(extruderLabel(std::nullopt), "(none)");
    EXPECT_EQ(extruderLabel(254), "254");
}

// The least a driver must provide; everything else keeps the contract's defaults.
class MinimalAdapter : public PrinterAdapter {
public:
    using PrinterAdapter::PrinterAdapter;
    // The flag is set before the snapshot is reported, so the snapshot callback sees lanConnected
    // as true.
    QCoro::Task<void> connect() override {
        _connected = true;
        reportSnapshot(runtimeState());
        co_return;
    }
    QCoro::Task<void> disconnect() override {
        _connected = false;
        co_return;
    }
    PrinterRuntimeState runtimeState() const override {
        PrinterRuntimeState s;
        s.state = RorediConnectionState::lanOnly;
        s.lanConnected = _connected;
        return s;
    }
    std::optional<QString> firmwareVersion() const override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return std::nullopt; }
    QCoro::Task<void> startCloudPrint(Json, QString) override { co_return; }
    QCoro::Task<void> pause(std::optional<QString>) override { co_return; }
    QCoro::Task<void> resume() override { co_return; }
    QCoro::Task<void> cancel() override { co_return; }
    QCoro::Task<void> sendGcode(QString) override { co_return; }
    QCoro::Task<void> jogPrinter(Json) override { co_return; }
    QCoro::Task<void> dismissTerminalState() override { co_return; }
    Json buildOstrelStatus(const QString&, const std::optional<QString>&) const override {
        return Json::object();
    }
    Json buildOstrelStatusUpdate(const QString&, const std::optional<QString>&) const override {
        return Json::object();
    }

    // Sends firmware, model and auth mode through the base class's report methods. These reach the
    // session only if callbacks were given.
    void announce() {
        reportFirmware(QStringLiteral("1.2.3"));
        reportModel(QStringLiteral("N2S"));
        reportAuthMode(PrusaAuthMode::digest);
    }

private:
    bool _connected = false;
};

TEST(PrinterAdapterTest, DefaultsOfADriverWithNothingToOffer) {
    MinimalAdapter adapter;
    // The base class reports a camera as available, yet it has no health, no stream, no custom
    // commands and no timelapse file. Its other defaults complete without error.
    EXPECT_TRUE(adapter.cameraAvailable());
    EXPECT_EQ(adapter.cameraHealth(), std::nullopt);
    EXPECT_EQ(adapter.liveCameraStream(), nullptr);
    EXPECT_EQ(adapter.customCommandList(), Json::array());
    EXPECT_EQ(runTask(adapter.fetchTimelapseFile(QStringLiteral("/tmp"))), std::nullopt);
    runTask(adapter.handleCustomCommand(QStringLiteral("UNKNOWN")));
    runTask(adapter.enableTimelapse(true));
    runTask(adapter.confirmPrintRemoval());
    adapter.announce(); // no callbacks given: nothing happens
}

TEST(PrinterAdapterTest, CallbacksReachTheSession) {
    std::vector<PrinterRuntimeState> snapshots;
    QStringList seen;
    PrinterAdapterCallbacks callbacks;
    callbacks.onSnapshot = [&](const PrinterRuntimeState& s) { snapshots.push_back(s); };
    callbacks.onFirmwareDetected = [&](const QString& v) { seen << "firmware " + v; };
    callbacks.onModelDetected = [&](const QString& m) { seen << "model " + m; };
    callbacks.onAuthModeResolved = [&](PrusaAuthMode m) { seen << "auth " + prusaAuthModeName(m); };
    // The callbacks are passed in at construction, and every report made after that goes through
    // them.
    MinimalAdapter adapter(callbacks);
    runTask(adapter.connect());
    // Exactly one snapshot arrives from connect, and nothing else triggers a report.
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_TRUE(snapshots[0].lanConnected);
    adapter.announce();
    // The reports arrive in the order announce makes them: firmware, then model, then auth mode.
    EXPECT_EQ(seen, (QStringList{"firmware 1.2.3", "model N2S",
                                 "auth " + prusaAuthModeName(PrusaAuthMode::digest)}));
}

} // namespace
