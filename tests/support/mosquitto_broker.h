#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real mosquitto broker for tests, listening on loopback only. Runs as a child process with a
// generated configuration (TLS with a self-signed certificate made at start, optional password
// file) in a temporary directory; killed when the object goes.
class MosquittoBroker {
public:
    struct Options {
        // Empty: 127.0.0.1.
        QString address;
        // 0: a free port is picked.
        quint16 port = 0;
        bool tls = false;
        // user → password; empty: anonymous clients allowed.
        QMap<QString, QString> users;
    };

    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections; raises std::runtime_error.
    void start();
    // Kills the broker (SIGKILL): clients see their connection drop.
    void kill();
    // Stops (SIGSTOP) or continues (SIGCONT) the broker: connections stay open but go silent.
    void freeze();
    void thaw();
    bool isRunning() const;
    // Sets a user's password; takes effect at the next start().
    void setUser(const QString& user, const QString& password);

    QString address() const { return _options.address; }
    quint16 port() const { return _options.port; }
    QString certificateFile() const;
    // What the broker wrote to stdout/stderr.
    QString output();

    // An unused 127.x.y.z address on which `port` can be bound (each simulated printer can have
    // its own and listen on its real port).
    static QString freeLoopbackAddress(quint16 port);
    static quint16 freePort(const QString& address);

private:
    void writeFiles();

    Options _options;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    QByteArray _output;
    bool _filesWritten = false;
};
