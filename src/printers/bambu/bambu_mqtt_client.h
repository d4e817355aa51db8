#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "printers/bambu/bambu_dev_mode_detector.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_rack_state.h"
#include "printers/bambu/bambu_report_reader.h"

class MqttConnection;

// The control channel to one Bambu Lab printer: MQTT over TLS on port 8883, user "bblp" with the
// LAN access code. Subscribes to the printer's reports, asks for full pushes, merges every
// report into one snapshot, tracks firmware, model, nozzle rack and Developer Mode, publishes the
// control commands, and reconnects by itself (2 s doubling to 60 s) after a lost or stale
// connection until disconnect().
class BambuMqttClient {
public:
    static constexpr quint16 port = 8883;
    static constexpr Duration reportTimeout = Duration(90000);

    // What the adapter supplies; any may be empty. All run on the event loop while the client
    // handles a report or a connect. A callback may read the client, publish commands, and even
    // disconnect or destroy it: the client checks its lifetime after each call and drops the
    // rest of that report.
    struct Callbacks {
        // After every report that carried status: the merged snapshot.
        std::function<void(const BambuPrinterSnapshot&)> onSnapshot;
        // A report named the printer's model (every such report, changed or not).
        std::function<void(const QString&)> onModelDetected;
        // The firmware version became known or changed.
        std::function<void(const QString&)> onFirmwareDetected;
        // The Developer Mode verdict changed (unknown is empty).
        std::function<void(std::optional<bool>)> onDeveloperModeChanged;
        // The printer started (true) or stopped (false) refusing the access code at login.
        std::function<void(bool)> onAccessCodeRejectedChanged;
    };

    BambuMqttClient(QString host, QString serial, QString accessCode,
                    std::optional<QString> model = std::nullopt, std::function<QString()> logLabel = {},
                    Callbacks callbacks = {});
    ~BambuMqttClient();
    BambuMqttClient(const BambuMqttClient&) = delete;
    BambuMqttClient& operator=(const BambuMqttClient&) = delete;

    // Opens the connection (not as a reconnect). Raises BambuAccessCodeRejected when the printer
    // refuses the login, else the connection's error. A failed connect schedules nothing.
    QCoro::Task<void> connect();
    // Closes everything; no reconnect is scheduled afterwards.
    QCoro::Task<void> disconnect();
    bool isConnected() const;
    // Sends one JSON command on the request topic (QoS 1); dropped silently when not connected.
    void publish(const Json& payload);

    // Control commands. None waits for the printer's answer.
    void stop();
    void pause();
    void resume();
    void gcodeLine(const QString& line);
    void setChamberLight(bool on);
    void amsControl(const QString& param);
    void amsLoadFilament(int target);
    void amsUnloadFilament();
    void enableTimelapse(bool enable);
    // Clears a finished or failed job on the printer so that it reports idle again.
    void dismissTerminalState();
    // Asks for a full status push.
    void requestPushAll();
    // Starts printing `fileName`, already stored on the printer, with the "project_file" command,
    // then watches the reports for up to 120 s for the printer's acceptance or refusal (log lines
    // only). Remembers the command's project id as lastProjectId.
    void startPrint(const QList<int>& amsMapping, const Json& amsMapping2, const QString& fileName,
                    const std::optional<QList<int>>& nozzleMapping, int plateId, const QString& fallbackName,
                    bool useAms);

    // For the print start: every report object as it arrives (before it is merged), the next
    // sequence id ("1000", "1001", ...) and the project id sent with the last print command.
    void setReportObserver(std::function<void(const Json& report)> observer) {
        _reportObserver = std::move(observer);
    }
    QString nextSequenceId();
    void setLastProjectId(const QString& projectId) { _lastProjectId = projectId; }
    std::optional<QString> lastProjectId() const { return _lastProjectId; }

    // Readings for the adapter.
    const QString& host() const { return _host; }
    const QString& serial() const { return _serial; }
    std::optional<QString> model() const { return _model; }
    const std::optional<BambuPrinterSnapshot>& lastSnapshot() const { return _lastSnapshot; }
    std::optional<QDateTime> localPrintStartedAt() const { return _localPrintStartedAt; }
    std::optional<QString> firmwareVersion() const { return _firmwareVersion; }
    bool accessCodeRejected() const { return _accessCodeRejected; }
    std::optional<bool> developerMode() const { return _devMode.developerMode; }
    const BambuDevModeDetector& devModeDetector() const { return _devMode; }
    std::optional<int> liveRackNozzleId() const { return _rack.liveNozzleId(); }
    const BambuRackState& rackState() const { return _rack; }
    int messagesSinceConnect() const { return _messagesSinceConnect; }
    Json ostrelStatus(const QString& serialNumber, const std::optional<QString>& jobId) const;
    Json ostrelStatusUpdate(const QString& serialNumber, const std::optional<QString>& jobId) const;

    // The prefix of every log line: the label callback's text, else the serial.
    QString label() const;

private:
    QCoro::Task<void> _openSession(bool reconnect);
    QCoro::Task<void> _setupSession();
    QCoro::Task<void> _reconnect(Duration delayUsed);
    void _teardownClient();
    void _scheduleReconnect();
    void _onConnectionLost(quint64 session);
    void _checkStaleness(quint64 session);
    void _handleMessage(quint64 session, const QByteArray& payload);
    void _processReport(Json report);
    // The reader's parts of one report; `payload` for the rare look at the whole report.
    void _processReadReport(BambuReportReader::Report report, const QByteArray& payload);
    // Info block, Developer Mode, observer and rack; false when a callback ended the client.
    bool _takeReportParts(const Json& report, const QByteArray* payload);
    void _applySnapshot(std::optional<BambuPrinterSnapshot> part);
    void _parseInfoModel(const Json& report);
    // `payload`, when given, is the whole report of which `report` holds only some parts.
    void _trackDeveloperMode(const Json& report, const QByteArray* payload);
    void _sendProbe(const Json& vtTray);
    void _trackLocalPrintStart(const QString& state);
    void _syncTerminalStateRefresh(const QString& state);
    void _setAccessCodeRejected(bool value);
    void _logState(const QString& state);
    QCoro::Task<void> _watchPrintStart(QString fileName);
    QString _requestTopic() const;

    QString _host;
    QString _serial;
    QString _accessCode;
    std::optional<QString> _model;
    std::function<QString()> _logLabel;
    Callbacks _callbacks;
    std::function<void(const Json&)> _reportObserver;

    MqttConnection* _connection = nullptr;
    quint64 _session = 0;
    quint64 _sessionCounter = 0;
    bool _disposed = false;
    Duration _reconnectDelay = Duration(2000);
    Timer _reconnectTimer;
    Timer _pushAllTimer;
    Timer _stalenessTimer;
    Timer _terminalRefreshTimer;
    Timer _probeTimer;

    std::optional<BambuPrinterSnapshot> _lastSnapshot;
    Duration _lastMessageAt; // Clock::monotonic() of the last report
    int _messagesSinceConnect = 0;
    int _nextSequence = 1000;
    QString _lastLoggedState;
    std::optional<QString> _lastProjectId;
    std::optional<QString> _firmwareVersion;
    std::optional<QDateTime> _localPrintStartedAt;
    Duration _connectStartedAt; // Clock::monotonic() of the last connect
    bool _accessCodeRejected = false;
    BambuDevModeDetector _devMode;
    BambuRackState _rack;
    // Ends with the client or its disconnect(): what a callback or a reconnect checks.
    Lifetime _lifetime;
    // Ends with every session (teardown): what the work of one connection checks.
    Lifetime _sessionLifetime;
};
