/*
 * Builds the test harness for the Ostrel socket client against a fake cloud, with timers driven by
 * a manual clock while socket I/O stays real. SetUp starts the cloud and fills a printer config.
 * makeClient then builds a hub on that cloud and a client over the config and the key store in a
 * temporary directory, plus callbacks that read the fake driver's fields and append everything the
 * client reports to recording lists. connectClient runs a real connect and then flush, which waits
 * until the cloud has recorded a marker sent after the client's events, so tests can read sent()
 * without racing. Call makeClient before connectClient.
 */
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/app_config.h"
#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "core/one_shot.h"
#include "ostrel/ostrel_cloud_hub.h"
#include "ostrel/ostrel_socket_client.h"
#include "ostrel/rsa_key_pair_store.h"
#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"
#include "support/pending_task.h"

// Records what the client asks of its camera uploader.
class RecordingUploader : public OstrelCameraUploaderInterface {
public:
    // Stores the list pointer without owning it, so the list must outlive the uploader; the
    // fixture's uploaderCalls member does.
    explicit RecordingUploader(QStringList* calls) : _calls(calls) {}
    // Records the three arguments in order on one line, so a test compares each call as a single
    // string.
    void start(bool camera, QString jobId, bool printing) override {
        *_calls << QString("start %1 %2 %3").arg(camera).arg(jobId).arg(printing);
    }
    void stop() override { *_calls << "stop"; }
    void setPrinting(bool printing, QString jobId) override {
        *_calls << QString("setPrinting %1 %2").arg(printing).arg(jobId);
    }
    // Records the call and completes without suspending, so an awaiting client never waits on a
    // timelapse upload.
    QCoro::Task<void> uploadTimelapse(QString file, QString jobId) override {
        *_calls << QString("timelapse %1 %2").arg(file, jobId);
        co_return;
    }
    // Reports no upload history, so anything derived from upload or failure times sees none.
    std::optional<QDateTime> lastUploadAt() const override { return std::nullopt; }
    std::optional<QString> lastFailure() const override { return std::nullopt; }
    std::optional<QDateTime> lastFailureAt() const override { return std::nullopt; }

private:
    QStringList* _calls;
};

// Scans the whole log for the substring "[tag] text" and stops at the first match; because it is a
// substring test, text may be just a prefix of the entry. SetUp clears the log, so only the
// current test's entries count.
inline bool logged(const QString& tag, const QString& text) {
    for (const QString& line : appLog().entries())
        if (line.contains("[" + tag + "] " + text))
            return true;
    return false;
}

// A printer with a fake driver (status maps built from the fields below), its hub on the fake
// cloud, its key store, and a client with recording callbacks. Time is virtual.
class OstrelClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        AppConfig::setVersion("1.4.2");
        QString error;
        // 3'600'000 ms is one hour.
        cloud.pingIntervalMs = 3'600'000; // virtual time runs far ahead of the real pings
        // An ASSERT here aborts SetUp only; the streamed error says why the fake cloud did not
        // start.
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        config.id = "p1";
        config.type = PrinterType::bambu;
        config.lanSerial = "01P00A123456789";
        config.ipAddress = "192.0.2.40";
        config.model = "P1S";
    }
    // The client was built on *hub, so it is destroyed first.
    void TearDown() override {
        client.reset();
        hub.reset();
    }

    QString keyPath(bool isPublic) const {
        return dir.path() + (isPublic ? "/keys/p1/public.pem" : "/keys/p1/private.pem");
    }
    // Returns an empty string when the key file is absent, for example before ensureKeys has run.
    QString publicPem() const {
        QFile f(keyPath(true));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Registers the printer with the cloud beforehand (keys made, public key known).
    void preRegister(const QString& serial) {
        // The keys must exist on disk before publicPem reads them, so they are made synchronously
        // first.
        runTask(keys.ensureKeys());
        cloud.addPrinter(serial, publicPem());
        config.registered = true;
        config.cloudSerial = serial;
    }

    OstrelSocketClient::Callbacks callbacks() {
        // Each lambda captures this and reads the fixture fields when called, so a test can change
        // code, tool0, bed and the other fields after the client is built.
        OstrelSocketClient::Callbacks cb;
        cb.onAuthChanged = [this](bool a) { authChanges << a; };
        cb.onCommand = [this](QString event, Json payload) {
            return onCommand(std::move(event), std::move(payload));
        };
        cb.buildStatus = [this] {
            Json m = Json::object();
            // Reports the cloud serial once registered and the LAN serial before that.
            m["serialNumber"] = toStd(config.cloudSerial.value_or(config.lanSerial));
            m["status"] = code;
            m["progress"] = "Printing";
            m["progressDetail"] = "Printing Job";
            m["tool0"] = tool0;
            m["targetTool0"] = 220;
            m["bed"] = bed;
            m["jobId"] = "0";
            return m;
        };
        cb.buildStatusUpdate = [this] {
            Json m = Json::object();
            m["serialNumber"] = toStd(config.cloudSerial.value_or(config.lanSerial));
            m["status"] = code;
            m["progress"] = "0";
            m["progressDetail"] = "printing";
            m["temperature"] = tool0;
            m["temperature_bed"] = bed;
            m["jobId"] = "J-driver";
            m["jobID"] = "J-driver";
            m["file"] = "";
            return m;
        };
        cb.customCommandList = [this] {
            // Reports an empty serial while the printer is unregistered.
            return Json{{"serialNumber", toStd(config.cloudSerial.value_or(""))},
                        {"commandList", Json::array()}};
        };
        cb.fetchTimelapseFile = [this]() { return timelapse(); };
        cb.onRegistered = [this](QString serial) { return registered(serial); };
        cb.onError = [this](QString m) { errors << m; };
        cb.onDeleted = [this]() { return deleted(); };
        cb.onRegistrationCleared = [this]() { return cleared(); };
        cb.onKeyRejected = [this](QString m) { keyRejections << m; };
        cb.firmwareVersion = [this] { return firmware; };
        cb.camUrl = [this]() { return cameraUrl(); };
        // statusGate stays unset unless gated is true, so only gated tests make status depend on
        // lanUp.
        if (gated)
            cb.statusGate = [this] { return lanUp; };
        cb.plateAlreadyCleared = [] { return false; };
        return cb;
    }

    QCoro::Task<void> onCommand(QString event, Json payload) {
        // The command is recorded before any wait, so a held print already shows in commands while
        // it is still pending.
        commands.append({event, payload});
        if (event == "print" && holdPrint) {
            // A local copy of the shared pointer keeps the OneShot alive even if a test resets
            // holdPrint during the wait.
            auto hold = holdPrint;
            co_await hold->wait(std::chrono::hours(1), "held print never released");
        }
        // The failure is thrown only after any hold is released, so one test can both hold a print
        // and make it fail.
        if (event == "print" && failPrint)
            throw RorediError("upload refused");
    }
    QCoro::Task<std::optional<QString>> timelapse() { co_return std::optional<QString>(timelapseFile); }
    QCoro::Task<void> registered(QString serial) {
        registrations << serial;
        co_return;
    }
    QCoro::Task<void> deleted() {
        ++deletions;
        co_return;
    }
    QCoro::Task<void> cleared() {
        ++clearings;
        co_return;
    }
    QCoro::Task<std::optional<QString>> cameraUrl() { co_return std::optional<QString>(camUrl); }

    void makeClient(bool cameraAvailable = true) {
        // Resets the client before the hub, as TearDown does, so repeated calls rebuild both from
        // the current config.
        client.reset();
        hub.reset();
        hub = std::make_unique<OstrelCloudHub>(
            Credentials{"me@example.org", "4321"},
            [this](std::optional<QString> r) { drops << r.value_or(""); }, cloud.url());
        client = std::make_unique<OstrelSocketClient>(*hub, config, keys, callbacks(), cameraAvailable);
        // Every uploader the client creates writes into uploaderCalls.
        client->setCameraUploaderFactory([this](OstrelCameraUploaderHost&) {
            return std::make_unique<RecordingUploader>(&uploaderCalls);
        });
    }

    // Connects and waits for the outcome (real I/O; the clock does not move).
    void connectClient() {
        auto c = startTask(client->connect());
        ASSERT_TRUE(waitUntil([&] { return c.done(); }, 20000));
        ASSERT_FALSE(c.failed()) << c.errorText().toStdString();
        // Flush only when a socket is up, because the marker event needs one.
        if (hub->socketConnected())
            flush();
    }

    // Every event the client sent so far has reached the cloud.
    void flush() {
        // Each flush uses a new mark number, so a marker left over from an earlier flush cannot
        // satisfy this wait. This relies on the cloud recording events in the order the socket
        // sent them.
        const int mark = ++marks;
        hub->emitEvent("zzMark", Json{{"mark", mark}});
        ASSERT_TRUE(cloud.waitForRecord([mark](const Json& r) {
            return r["type"] == "event" && r["event"] == "zzMark" && r["payload"]["mark"] == mark;
        }));
    }

    // Returns only the payloads, in the order the cloud recorded them.
    QList<Json> sent(const QString& event) const {
        QList<Json> list;
        for (const Json& r : cloud.events(event))
            list << r["payload"];
        return list;
    }

    PrinterRuntimeState state(int statusCode, std::optional<QString> gcodeState = std::nullopt) {
        // Also sets code, so the status the callbacks build matches the returned runtime state.
        code = statusCode;
        PrinterRuntimeState s;
        s.ostrelStatusCode = statusCode;
        s.nozzleTemp = tool0;
        s.bedTemp = bed;
        s.gcodeState = gcodeState;
        return s;
    }

    ManualClock manual;
    ManualClock::Scope scope{manual};
    QTemporaryDir dir;
    FakeOstrelCloud cloud;
    PrinterConfig config;
    // These paths match keyPath, so publicPem reads the file that this store writes.
    RsaKeyPairStore keys{dir.path() + "/keys/p1/public.pem", dir.path() + "/keys/p1/private.pem"};
    std::unique_ptr<OstrelCloudHub> hub;
    std::unique_ptr<OstrelSocketClient> client;

    // The fake driver's state.
    int code = 0;
    double tool0 = 24.5;
    double bed = 22.0;
    std::optional<QString> firmware;
    std::optional<QString> camUrl;
    std::optional<QString> timelapseFile;
    bool gated = false;
    bool lanUp = true;
    // While null, a print command completes at once.
    std::shared_ptr<OneShot<bool>> holdPrint;
    bool failPrint = false;

    // What the client reported.
    QList<bool> authChanges;
    QList<std::pair<QString, Json>> commands;
    QStringList errors, keyRejections, registrations, drops, uploaderCalls;
    // marks numbers the flush markers.
    int deletions = 0, clearings = 0, marks = 0;
};
