#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "core/json.h"

// Serves generated 3MF projects over HTTP on 127.0.0.1 and a free port, as Ostrel Cloud's file
// storage does for cloud prints: tests/peers/bambu-printer/three_mf_server.py (see its README).
class BambuFileServer {
public:
    BambuFileServer();
    ~BambuFileServer();

    // Starts the server; returns once it listens.
    void start();
    // Writes a project named `name` (README: "add" and its "project" object) and waits until it
    // is on disk.
    void add(const QString& name, const Json& project);
    // A file with exactly `bytes` (for files that are not archives).
    void addRaw(const QString& name, const QByteArray& bytes);
    // Answers every request for `name` with `status` (0: serve normally again).
    void setStatus(const QString& name, int status);
    QString url(const QString& path) const;
    // Every "get" event so far: {"path", "status"}.
    std::vector<Json> gets();

private:
    void send(const Json& op, const char* awaited, const QString& name);
    void readOutput();

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    QByteArray _buffer;
    std::vector<Json> _events;
    quint16 _port = 0;
};
