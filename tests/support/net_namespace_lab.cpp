/*
 * Builds a two-namespace test network as root: a client namespace and a printers namespace, joined
 * by a veth pair on one /24, with multicast and broadcast routed over the link. Fake printers run
 * on the printers side through inPrinters' launcher prefix, can get extra addresses, and
 * avahi-daemon there can announce services and host names. runInClient starts a program in the
 * client namespace and hands it a JSON detail through an environment variable; insideDetail,
 * called in that child, checks that it really sits in the lab before returning the detail.
 * Namespace names embed the owning pid, so removeStale can delete labs left by runs that ended.
 * _tearDown removes everything and clears the names.
 */
#include "support/net_namespace_lab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "support/coro_test.h"
#include "support/source_root.h"

namespace {

// Every lab namespace name starts with this prefix, and removeStale only considers names built on
// it.
const QString kPrefix = QStringLiteral("rrdlab");
// Environment variable that carries the detail from runInClient to the child process.
const char* const kDetailVariable = "ROREDI_NETNS_LAB";

// Runs one command (never through a shell); false with its output in `error` when it fails.
bool run(const QString& program, const QStringList& arguments, QString* error = nullptr,
         QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(30000);
    const QString text = QString::fromUtf8(process.readAll());
    if (output)
        *output = text;
    // Success needs all of these: the process started within 10 s, finished within 30 s, exited
    // normally and returned 0.
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    // A run that never finished reports QProcess's error text instead of its output.
    if (error)
        *error = QStringLiteral("%1 %2: %3")
                     .arg(program, arguments.join(QLatin1Char(' ')),
                          finished ? text.trimmed() : process.errorString());
    return false;
}

bool ip(const QStringList& arguments, QString* error = nullptr) {
    return run(QStringLiteral("ip"), arguments, error);
}

quint64 netNamespaceInode(const char* path) {
    struct stat info {};
    // 0 stands for an unreadable namespace; insideDetail refuses it.
    if (stat(path, &info) != 0)
        return 0;
    return quint64(info.st_ino);
}

// Ends every process inside a namespace of ours (by id) and deletes the namespace.
void removeNamespace(const QString& name) {
    QString pids;
    run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"), name}, nullptr, &pids);
    // "ip netns pids" prints one pid per line. Its failure is ignored, and lines that do not parse
    // as numbers are skipped.
    for (const QString& pid : pids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int id = pid.trimmed().toInt(&ok);
        // Pid 1 and this process are spared even if they are listed. The processes are killed
        // before the namespace is deleted.
        if (ok && id > 1 && id != getpid())
            ::kill(id, SIGKILL);
    }
    ip({QStringLiteral("netns"), QStringLiteral("delete"), name});
}

QString serviceFile(const NetNamespaceLab::MdnsService& service) {
    // Instance, type, host and each TXT entry are HTML-escaped, so characters such as & or <
    // cannot break the service XML.
    auto escape = [](const QString& text) { return text.toHtmlEscaped(); };
    QString txt;
    for (const QString& entry : service.txt)
        txt += QStringLiteral("    <txt-record>%1</txt-record>\n").arg(escape(entry));
    // The chained arg calls fill the placeholders in order: %1 and %2 first, then %3 with the
    // port, then %4 and %5.
    return QStringLiteral("<?xml version=\"1.0\" standalone='no'?>\n"
                          "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                          "<service-group>\n"
                          "  <name>%1</name>\n"
                          "  <service>\n"
                          "    <type>%2</type>\n"
                          "    <port>%3</port>\n"
                          "    <host-name>%4</host-name>\n"
                          "%5"
                          "  </service>\n"
                          "</service-group>\n")
        .arg(escape(service.instance), escape(service.type))
        .arg(service.port)
        .arg(escape(service.host), txt);
}

} // namespace

NetNamespaceLab::NetNamespaceLab() {
    // Without root the lab stays down: `_failure` is set and no names exist, so teardown has
    // nothing to remove.
    if (geteuid() != 0) {
        _failure = QStringLiteral("network namespaces need root");
        return;
    }
    // Leftovers from earlier runs are cleared before new namespaces are added.
    removeStale();
    // A process-wide counter keeps several labs in one process apart. Pid 4321 gets
    // "rrdlab4321-0c" and "rrdlab4321-0p", then "rrdlab4321-1c" and "rrdlab4321-1p".
    static std::atomic<int> counter{0};
    const QString base = QStringLiteral("%1%2-%3").arg(kPrefix).arg(getpid()).arg(counter++);
    _client = base + QLatin1Char('c');
    _printers = base + QLatin1Char('p');
    _up = _build();
    // A partial build is undone at once. The names are cleared then, so the destructor's second
    // teardown deletes nothing.
    if (!_up)
        _tearDown();
}

NetNamespaceLab::~NetNamespaceLab() {
    _tearDown();
}

bool NetNamespaceLab::_build() {
    QString error;
    const QString netns = QStringLiteral("netns");
    const QString lo = QStringLiteral("lo");
    const QString broadcast = address(255);
    // The && chain stops at the first failing step and leaves its message in `error`. The
    // namespaces must exist before the veth pair is placed in them, and the link must exist before
    // addresses go on it.
    const bool built =
        ip({netns, QStringLiteral("add"), _client}, &error) &&
        ip({netns, QStringLiteral("add"), _printers}, &error) &&
        // Both ends are created straight inside the lab: neither ever exists on the machine itself.
        ip({QStringLiteral("link"), QStringLiteral("add"), clientLink, netns, _client, QStringLiteral("type"),
            QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), printerLink, netns,
            _printers},
           &error) &&
        ip({QStringLiteral("-n"), _client, QStringLiteral("addr"), QStringLiteral("add"),
            clientAddress + "/24", QStringLiteral("broadcast"), broadcast, QStringLiteral("dev"), clientLink},
           &error) &&
        ip({QStringLiteral("-n"), _printers, QStringLiteral("addr"), QStringLiteral("add"),
            address(2) + "/24", QStringLiteral("broadcast"), broadcast, QStringLiteral("dev"), printerLink},
           &error);
    if (!built) {
        _failure = QStringLiteral("could not build the namespace lab: ") + error;
        return false;
    }
    for (const auto& [ns, link] : {std::pair{_client, clientLink}, std::pair{_printers, printerLink}}) {
        const bool ok = ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), lo,
                            QStringLiteral("up")},
                           &error) &&
                        ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), link,
                            QStringLiteral("up")},
                           &error) &&
                        ip({QStringLiteral("-n"), ns, QStringLiteral("route"), QStringLiteral("add"),
                            QStringLiteral("224.0.0.0/4"), QStringLiteral("dev"), link},
                           &error) &&
                        ip({QStringLiteral("-n"), ns, QStringLiteral("route"), QStringLiteral("add"),
                            QStringLiteral("255.255.255.255/32"), QStringLiteral("dev"), link},
                           &error);
        if (!ok) {
            _failure = QStringLiteral("could not set up the namespace lab: ") + error;
            return false;
        }
    }
    return true;
}

void NetNamespaceLab::_tearDown() {
    if (_avahi) {
        // avahi-daemon gets SIGTERM and 5 s to exit before it is killed.
        _avahi->terminate();
        if (!_avahi->waitForFinished(5000)) {
            _avahi->kill();
            _avahi->waitForFinished(3000);
        }
        _avahi.reset();
    }
    // Empty names, from a lab never built or already torn down, are skipped, so a second call has
    // nothing to remove.
    for (const QString& ns : {_client, _printers}) {
        if (!ns.isEmpty())
            removeNamespace(ns);
    }
    _client.clear();
    _printers.clear();
    _up = false;
}

void NetNamespaceLab::removeStale() {
    QString list;
    if (!run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")}, nullptr, &list))
        return;
    // Matches the names the constructor builds: the prefix, the owner pid, "-", the counter, then
    // c or p. Group 1 is the pid.
    static const QRegularExpression ours(QStringLiteral("^%1(\\d+)-\\d+[cp]$").arg(kPrefix));
    for (const QString& line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Only the first word of each line is taken, because `ip netns list` can print more after
        // the name.
        const QString name = line.section(QLatin1Char(' '), 0, 0).trimmed();
        const auto match = ours.match(name);
        if (!match.hasMatch())
            continue;
        const QString owner = match.captured(1);
        // An owner pid with a /proc entry counts as a live run, and its lab is left alone.
        if (owner.toInt() == getpid() || QFileInfo::exists(QStringLiteral("/proc/") + owner))
            continue; // a lab of a run that is still going
        removeNamespace(name);
    }
}

// A launcher prefix for JsonLinePeer::runThrough, so a peer's interpreter runs inside the printers
// namespace.
QStringList NetNamespaceLab::inPrinters() const {
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), _printers};
}

bool NetNamespaceLab::addPrinterAddress(const QString& hostAddress, QString* error) {
    // Returns false without setting `error` when the lab is down.
    if (!_up)
        return false;
    return ip({QStringLiteral("-n"), _printers, QStringLiteral("addr"), QStringLiteral("add"),
               hostAddress + "/24", QStringLiteral("dev"), printerLink},
              error);
}

bool NetNamespaceLab::startAvahi(const QList<MdnsService>& services, const QMap<QString, QString>& hosts,
                                 QString* error) {
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!_up)
        return fail(QStringLiteral("no lab"));
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/avahi-daemon")))
        return fail(QStringLiteral("avahi-daemon is not installed (scripts/install-deps)"));
    // config/ holds avahi-daemon.conf, hosts and services/; run/ is passed to the run script with
    // it.
    const QDir dir(_avahiDir.path());
    dir.mkpath(QStringLiteral("config/services"));
    dir.mkpath(QStringLiteral("run"));
    const QString config = dir.filePath(QStringLiteral("config"));
    QFile conf(config + QStringLiteral("/avahi-daemon.conf"));
    if (!conf.open(QIODevice::WriteOnly))
        return fail(conf.errorString());
    // The daemon is limited to the printers' link and IPv4. D-Bus, wide-area, the reflector and
    // automatic publishing of its own addresses and workstation are all off, so only the
    // configured services and hosts are announced.
    conf.write(
        QStringLiteral("[server]\nhost-name=lab-printers\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                       "allow-interfaces=%1\nenable-dbus=no\n"
                       "[wide-area]\nenable-wide-area=no\n"
                       "[publish]\npublish-addresses=no\npublish-hinfo=no\npublish-workstation=no\n"
                       "publish-domain=no\n"
                       "[reflector]\nenable-reflector=no\n")
            .arg(printerLink)
            .toUtf8());
    conf.close();
    QFile hostsFile(config + QStringLiteral("/hosts"));
    if (!hostsFile.open(QIODevice::WriteOnly))
        return fail(hostsFile.errorString());
    for (auto it = hosts.begin(); it != hosts.end(); ++it)
        hostsFile.write(QStringLiteral("%1 %2\n").arg(it.value(), it.key()).toUtf8());
    hostsFile.close();
    int n = 0;
    // Service files are named s0.service, s1.service and so on, in list order.
    for (const MdnsService& service : services) {
        QFile file(config + QStringLiteral("/services/s%1.service").arg(n++));
        if (!file.open(QIODevice::WriteOnly))
            return fail(file.errorString());
        file.write(serviceFile(service).toUtf8());
    }

    _avahi = std::make_unique<QProcess>();
    _avahi->setProcessChannelMode(QProcess::MergedChannels);
    const QString script = sourceRoot() + QStringLiteral("/tests/peers/avahi/run_avahi.sh");
    // The script runs in the printers namespace under unshare --mount, so any mounts it makes stay
    // in its own mount namespace.
    _avahi->start(QStringLiteral("ip"),
                  {QStringLiteral("netns"), QStringLiteral("exec"), _printers, QStringLiteral("unshare"),
                   QStringLiteral("--mount"), script, config, dir.filePath(QStringLiteral("run"))});
    QString log;
    // The daemon counts as ready once it logs startup plus one "successfully established" line per
    // service and host; 2 services and 1 host need 3 such lines. If the daemon exits first, the
    // wait ends and the start fails.
    const int expected = int(services.size() + hosts.size());
    const bool ready = waitUntil(
        [&] {
            log += QString::fromUtf8(_avahi->readAll());
            return _avahi->state() == QProcess::NotRunning ||
                   (log.contains(QStringLiteral("Server startup complete")) &&
                    log.count(QStringLiteral("successfully established")) >= expected);
        },
        20000);
    if (!ready || _avahi->state() == QProcess::NotRunning)
        return fail(QStringLiteral("avahi-daemon did not start: ") + log);
    return true;
}

NetNamespaceLab::Run NetNamespaceLab::runTestInClient(const QString& gtestFilter, const Json& detail,
                                                      int timeoutMs) const {
    // Reruns this same test binary inside the client namespace with one gtest filter.
    // --gtest_also_run_disabled_tests lets the filter select a DISABLED_ test.
    return runInClient(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=") + gtestFilter, QStringLiteral("--gtest_also_run_disabled_tests")},
        detail, timeoutMs);
}

NetNamespaceLab::Run NetNamespaceLab::runInClient(const QString& program, const QStringList& arguments,
                                                  const Json& detail, int timeoutMs) const {
    Run result;
    if (!_up) {
        result.output = QStringLiteral("no lab: ") + _failure;
        return result;
    }
    // A detail that is not an object becomes {}. outsideNetNs records this process's namespace
    // inode, so the child can tell that it runs somewhere else.
    Json handed = detail.is_object() ? detail : Json::object();
    handed["outsideNetNs"] = netNamespaceInode("/proc/self/ns/net");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kDetailVariable), dumpJsonText(handed));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("ip"),
                QStringList{QStringLiteral("netns"), QStringLiteral("exec"), _client, program} + arguments);
    if (!child.waitForStarted(10000)) {
        result.output = child.errorString();
        return result;
    }
    // Keep this process's event loop turning: the printers' fakes report through it meanwhile.
    const bool finished = waitUntil([&] { return child.state() == QProcess::NotRunning; }, timeoutMs);
    // On timeout the child is killed, and exitCode becomes -1, just as for a crash.
    if (!finished) {
        child.kill();
        child.waitForFinished(3000);
    }
    result.output = QString::fromUtf8(child.readAll());
    result.exitCode = finished && child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return result;
}

std::optional<Json> NetNamespaceLab::insideDetail(QString* why) {
    auto refuse = [why](const QString& reason) -> std::optional<Json> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Runs in the child. An unset or empty variable means the process was not started by
    // runInClient.
    const QByteArray handed = qgetenv(kDetailVariable);
    if (handed.isEmpty())
        return refuse(QStringLiteral("not started by a namespace lab"));
    Json detail = parseJsonOrDiscarded(handed);
    if (!detail.is_object())
        return refuse(QStringLiteral("unreadable lab detail"));
    const quint64 own = netNamespaceInode("/proc/self/ns/net");
    const quint64 outside = detail.value("outsideNetNs", quint64(0));
    const quint64 init = netNamespaceInode("/proc/1/ns/net");
    // Refused when any inode is unreadable (0), or when the namespace equals the caller's or the
    // one of pid 1.
    if (own == 0 || outside == 0 || own == outside || own == init)
        return refuse(QStringLiteral("this process is not inside the lab's network namespace"));
    // `subnet` is split into network and prefix length for the address check below.
    const auto [labNet, labPrefix] = QHostAddress::parseSubnet(subnet);
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        // Loopback is ignored. Any other interface than clientLink, or an IPv4 address outside
        // `subnet`, means the process sees more than the lab.
        if (iface.name() != clientLink)
            return refuse(QStringLiteral("unexpected interface ") + iface.name());
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol &&
                !entry.ip().isInSubnet(labNet, labPrefix))
                return refuse(QStringLiteral("unexpected address ") + entry.ip().toString());
        }
    }
    // The detail goes back with outsideNetNs still in it.
    return detail;
}
