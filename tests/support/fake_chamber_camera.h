#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "core/json.h"

// The chamber-image camera service of a Bambu printer (tests/peers/bambu-printer/chamber_fake.py):
// TLS on the printer's address and port 6000, checks the 80-byte login (user "bblp" and the
// access code) and sends header + JPEG frames, or one of the broken answers of its `--mode`
// (silent, size0, oversized, not-jpeg). A wrong login is closed at once.
class FakeChamberCamera {
public:
    struct Options {
        // Empty: a free 127.x.y.z address of its own (give a simulated printer's address to join it).
        QString address;
        quint16 port = 6000;
        QString accessCode = QStringLiteral("12345678");
        // chamber_fake.py options, e.g. {"--mode", "size0"}.
        QStringList scenario;
    };

    explicit FakeChamberCamera(Options options);
    ~FakeChamberCamera();

    // Starts the service and waits until it listens; raises std::runtime_error.
    void start();
    // Ends the service (its port is closed afterwards).
    void stop();

    QString address() const { return _options.address; }
    quint16 port() const { return _options.port; }
    // Every event written so far (connect, login, frame, closed, …), oldest first.
    std::vector<Json> events();
    int count(const QString& event);
    bool waitForEvent(const QString& name, int count = 1, int timeoutMs = 5000);

private:
    void readOutput();

    Options _options;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    QByteArray _buffer;
    std::vector<Json> _events;
};
