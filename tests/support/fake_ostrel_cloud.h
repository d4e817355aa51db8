#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>

#include "core/json.h"
#include "support/json_line_reader.h"

// Runs the fake Ostrel Cloud (tests/peers/ostrel-cloud/server.js) on 127.0.0.1 with a free port
// and talks to it over its stdin/stdout line protocol. Everything it reports (connections,
// received events, uploads) is kept in order; waits process Qt events in real time.
class FakeOstrelCloud : public QObject {
    Q_OBJECT
public:
    explicit FakeOstrelCloud(QObject* parent = nullptr);
    ~FakeOstrelCloud() override;

    // The server's ping interval; tests that move a virtual clock far ahead make it long, so the
    // client never sees the real-time pings as overdue.
    int pingIntervalMs = 25000;
    int pingTimeoutMs = 20000;

    // Starts node and waits until the server listens; false (and `error`) when it does not.
    bool start(QString* error = nullptr);
    void stop();
    bool isRunning() const;

    int port() const { return _port; }
    // "http://127.0.0.1:<port>", the base URL a hub connects to.
    QString url() const;

    // Sends one command and waits for its acknowledgement (the whole ack object; "ok" tells
    // whether it worked). Raises RorediError when no ack arrives within `timeoutMs`.
    Json command(Json cmd, int timeoutMs = 10000);
    // {"cmd":"config", ...settings}: see the peer's README for the keys.
    void configure(const Json& settings);
    // Sends `event` with `payload` to a connection: "last" (default), a connection id, or "all".
    int emitTo(const QString& event, const Json& payload, const Json& conn = "last");
    void sendWelcome(const QString& challenge, const Json& conn = "last");
    // mode "server": a Socket.IO disconnect packet; "close": the transport is closed.
    void drop(const QString& mode = QStringLiteral("server"), const Json& conn = "last");
    void addPrinter(const QString& serial, const QString& publicKeyPem);
    void deletePrinter(const QString& serial);

    // Every line the peer reported, oldest first: {"type":"event"|"connected"|"disconnected"|
    // "upload", ...}.
    const QList<Json>& records() const { return _reader.records(); }
    // The "event" records with this event name.
    QList<Json> events(const QString& name) const;
    QList<Json> uploads() const;
    int count(const QString& type) const;
    void clearRecords() { _reader.records().clear(); }

    // Waits until `n` events named `name` have been recorded.
    bool waitForEvents(const QString& name, int n = 1, int timeoutMs = 10000);
    bool waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs = 10000);

    // The script path (ROREDI_SOURCE_DIR when set, else in the source tree this test was built from).
    static QString scriptPath();

private:
    void readLines();

    QProcess _process;
    JsonLineReader _reader{"id"};
    int _port = 0;
};
