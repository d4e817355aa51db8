#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real vsftpd speaking FTP with implicit TLS, as a Bambu Lab printer does: port 990 on a free
// loopback address of its own, user "bblp" with the access code, TLS session reuse required on
// protected data connections, clear data connections (PROT C) allowed, chrooted to a temporary
// folder that plays the printer's storage ("/x.3mf" is storagePath("/x.3mf")).
//
// The user exists only for this server: vsftpd runs in a private mount namespace
// (`unshare --mount`) with generated passwd/shadow/group files and a PAM service bind-mounted
// over /etc (tests/peers/bambu-printer/run_vsftpd.sh). Needs root; available() says whether it
// can run here.
class VsftpdServer {
public:
    struct Options {
        // Empty: a free 127.x.y.z address.
        QString address;
        quint16 port = 990;
        QString accessCode = QStringLiteral("12345678");
    };

    VsftpdServer();
    explicit VsftpdServer(Options options);
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    // Whether vsftpd, unshare and root rights are there; otherwise `why` says what is missing.
    static bool available(QString* why = nullptr);
    // Starts the server and waits until it accepts connections; raises std::runtime_error.
    void start();
    void stop();

    QString address() const { return _options.address; }
    quint16 port() const { return _options.port; }
    QString accessCode() const { return _options.accessCode; }
    // The local path of a file on the printer's storage ("/name.3mf" or "name.3mf").
    QString storagePath(const QString& remote) const;
    // The FTP dialogue vsftpd logged (commands and replies; passwords are not logged in clear).
    QString protocolLog() const;
    void clearProtocolLog();

private:
    void writeFiles();

    Options _options;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
};
