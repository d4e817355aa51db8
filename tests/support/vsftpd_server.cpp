/*
 * Runs a real vsftpd as an implicit-TLS FTP peer for tests, inside a private mount namespace,
 * which needs root. The constructor settles the listening address. start() checks the host with
 * available(), writes the user, PAM, certificate and server files into the temporary folder once,
 * then launches the shell script through unshare and waits for the port to accept connections.
 * stop() ends the process but keeps the QProcess object, so a later start() reuses the files
 * already written. storagePath(), protocolLog() and clearProtocolLog() read and reset what the
 * server leaves in that same temporary folder.
 */
#include "support/vsftpd_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/mosquitto_broker.h"
#include "support/source_root.h"
#include "support/test_tools.h"

namespace {

// The FTP user's numbers inside the server's namespace only.
constexpr int ftpUid = 39990;

// Creates or truncates the file and sets its permissions before writing any content, so the
// owner-only shadow and config files never hold data under wider rights. A failed open throws with
// the path in the message.
void writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(("cannot write " + path).toStdString());
    f.setPermissions(permissions);
    f.write(content);
}

} // namespace

VsftpdServer::VsftpdServer() : VsftpdServer(Options()) {}

// An empty address is replaced at once by a free loopback address for the configured port (990 by
// default). address() is therefore settled before start(), and the config written later uses the
// same value.
VsftpdServer::VsftpdServer(Options options) : _options(std::move(options)) {
    if (_options.address.isEmpty())
        _options.address = MosquittoBroker::freeLoopbackAddress(_options.port);
}

VsftpdServer::~VsftpdServer() {
    stop();
}

// Checks root rights first, then the vsftpd binary, then unshare on PATH, and reports only the
// first thing absent. `why` may be null; an empty reason means the server can run here.
bool VsftpdServer::available(QString* why) {
    QString missing;
    if (geteuid() != 0)
        missing = QStringLiteral("needs root (a private mount namespace)");
    else if (!QFileInfo::exists(QStringLiteral("/usr/sbin/vsftpd")))
        missing = QStringLiteral("vsftpd is not installed");
    else if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        missing = QStringLiteral("unshare is not installed");
    if (why)
        *why = missing;
    return missing.isEmpty();
}

// Strips every leading slash before joining, so "/x.3mf", "//x.3mf" and "x.3mf" all map to
// storage/x.3mf, the folder vsftpd uses as the user's chroot root.
QString VsftpdServer::storagePath(const QString& remote) const {
    QString path = remote;
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return _dir.filePath(QStringLiteral("storage/") + path);
}

// Returns an empty string when the log cannot be opened, for example before the first start.
QString VsftpdServer::protocolLog() const {
    QFile f(_dir.filePath(QStringLiteral("vsftpd.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Empties the log in place rather than removing it, so the path named by vsftpd_log_file stays the
// same file. Nothing happens if no log exists yet.
void VsftpdServer::clearProtocolLog() {
    QFile f(_dir.filePath(QStringLiteral("vsftpd.log")));
    if (f.exists())
        f.resize(0);
}

void VsftpdServer::writeFiles() {
    if (!_dir.isValid())
        throw std::runtime_error("no temporary directory");
    // The FTP user must reach its storage through the temporary folder.
    ::chmod(QFile::encodeName(_dir.path()).constData(), 0755);
    QDir root(_dir.path());
    // empty serves as secure_chroot_dir; etc and pam.d hold the generated files the script mounts
    // over /etc.
    for (const char* sub : {"etc", "pam.d", "storage", "empty"})
        root.mkpath(QString::fromLatin1(sub));
    const QString storage = _dir.filePath(QStringLiteral("storage"));
    // Storage belongs to the FTP user so that uploads (write_enable) can land there; every other
    // folder stays root's.
    if (::chown(QFile::encodeName(storage).constData(), ftpUid, ftpUid) != 0)
        throw std::runtime_error("cannot hand the storage folder to the FTP user");

    test_tools::makeSelfSignedCertificate(_dir.filePath(QStringLiteral("key.pem")),
                                          _dir.filePath(QStringLiteral("cert.pem")));
    // The password is hashed from standard input: never on a command line.
    const QByteArray hash =
        test_tools::run(QStringLiteral("/usr/bin/openssl"),
                        {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")},
                        _options.accessCode.toUtf8() + '\n')
            .trimmed();
    // bblp gets ftpUid as both user and group id and the storage folder as its home, matching the
    // group entry written below.
    const QByteArray uid = QByteArray::number(ftpUid);
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto world = owner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    writeFile(_dir.filePath(QStringLiteral("etc/passwd")),
              "root:x:0:0:root:/root:/bin/sh\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
              "bblp:x:" +
                  uid + ":" + uid + ":bblp:" + QFile::encodeName(storage) + ":/bin/sh\n",
              world);
    // Shadow is owner-only, while passwd and group are readable by all.
    writeFile(_dir.filePath(QStringLiteral("etc/shadow")),
              "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\nbblp:" + hash +
                  ":19000:0:99999:7:::\n",
              owner);
    writeFile(_dir.filePath(QStringLiteral("etc/group")),
              "root:x:0:\nnogroup:x:65534:\nbblp:x:" + uid + ":\n", world);
    // The file name matches pam_service_name in the config below, so vsftpd authenticates bblp
    // through pam_unix against the generated files.
    writeFile(
        _dir.filePath(QStringLiteral("pam.d/roredi-test-ftps")),
        "auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_unix.so\n",
        world);

    // listen_address and pasv_address both use the server's own loopback address, so passive data
    // connections go to the same address as the control connection. force_local_logins_ssl keeps
    // logins on TLS, while force_local_data_ssl=NO lets a client choose clear data connections.
    QStringList conf{QStringLiteral("listen=YES"),
                     QStringLiteral("listen_ipv6=NO"),
                     QStringLiteral("background=NO"),
                     QStringLiteral("listen_address=%1").arg(_options.address),
                     QStringLiteral("listen_port=%1").arg(_options.port),
                     QStringLiteral("anonymous_enable=NO"),
                     QStringLiteral("local_enable=YES"),
                     QStringLiteral("write_enable=YES"),
                     QStringLiteral("local_umask=022"),
                     QStringLiteral("chroot_local_user=YES"),
                     QStringLiteral("allow_writeable_chroot=YES"),
                     QStringLiteral("local_root=%1").arg(storage),
                     QStringLiteral("secure_chroot_dir=%1").arg(_dir.filePath(QStringLiteral("empty"))),
                     QStringLiteral("pam_service_name=roredi-test-ftps"),
                     QStringLiteral("seccomp_sandbox=NO"),
                     QStringLiteral("ssl_enable=YES"),
                     QStringLiteral("implicit_ssl=YES"),
                     QStringLiteral("require_ssl_reuse=YES"),
                     QStringLiteral("force_local_logins_ssl=YES"),
                     QStringLiteral("force_local_data_ssl=NO"),
                     QStringLiteral("ssl_tlsv1=YES"),
                     QStringLiteral("ssl_ciphers=HIGH"),
                     QStringLiteral("rsa_cert_file=%1").arg(_dir.filePath(QStringLiteral("cert.pem"))),
                     QStringLiteral("rsa_private_key_file=%1").arg(_dir.filePath(QStringLiteral("key.pem"))),
                     QStringLiteral("pasv_enable=YES"),
                     QStringLiteral("pasv_address=%1").arg(_options.address),
                     QStringLiteral("xferlog_enable=YES"),
                     QStringLiteral("log_ftp_protocol=YES"),
                     QStringLiteral("vsftpd_log_file=%1").arg(_dir.filePath(QStringLiteral("vsftpd.log"))),
                     QStringLiteral("max_clients=50"),
                     QStringLiteral("delay_failed_login=0")};
    // The config is owner-only and ends with a newline after its last setting.
    writeFile(_dir.filePath(QStringLiteral("vsftpd.conf")), conf.join(QLatin1Char('\n')).toUtf8() + '\n',
              owner);
}

void VsftpdServer::start() {
    QString why;
    if (!available(&why))
        throw std::runtime_error(why.toStdString());
    // Files are written only on the first start. stop() keeps the QProcess, so a restart reuses
    // them with the same address and access code.
    if (!_process)
        writeFiles();
    // Ends any server still running from an earlier start before another is launched on the same
    // port.
    stop();
    _process = std::make_unique<QProcess>();
    // Merged channels put the script's and the server's output on one stream for the wait below.
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // --propagation private keeps the script's mounts over /etc inside the new namespace, so they
    // do not reach the host's mount table.
    _process->start(QStringLiteral("unshare"),
                    {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                     QStringLiteral("--"), QStringLiteral("/bin/sh"),
                     sourceRoot() + QStringLiteral("/tests/peers/bambu-printer/run_vsftpd.sh"), _dir.path()});
    if (!_process->waitForStarted(5000))
        throw std::runtime_error("vsftpd did not start");
    QByteArray output;
    // start() returns only after this wait for a listener on the configured address and port.
    test_tools::waitForListener(*_process, _options.address, _options.port, QStringLiteral("vsftpd"), output);
}

void VsftpdServer::stop() {
    if (!_process)
        return;
    // terminate() comes first so vsftpd can exit on its own. After 3 s without exiting, kill()
    // follows with up to 3 s more. _process stays set afterwards.
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(3000)) {
            _process->kill();
            _process->waitForFinished(3000);
        }
    }
}
