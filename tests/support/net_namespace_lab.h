#pragma once

#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include "core/json.h"

// A private two-host network for discovery tests: two network namespaces made for this run
// ("client", where the code under test runs, and "printers", where the printers' fakes and a real
// avahi-daemon run), joined by one veth pair whose ends both live inside them, with routes for
// multicast and broadcast. Nothing sent inside can reach the machine's real interfaces; nothing of
// the lab exists outside it.
//
// The code under test runs in a child process started inside the client namespace (this test
// program again, through `ip netns exec`), so every thread and socket of it is inside. The child
// checks with insideDetail() that it sees only the lab before it sends anything.
//
// Everything is torn down by the destructor, also after a failed test; namespaces left by an
// earlier run that crashed are removed first. When the lab cannot be built, isUp() is false and
// failure() says why: tests skip then, and never fall back to real interfaces.
class NetNamespaceLab {
public:
    static inline const QString subnet = QStringLiteral("10.77.0.0/24");
    static inline const QString clientAddress = QStringLiteral("10.77.0.1");
    // The interface names inside the client and printer namespaces.
    static inline const QString clientLink = QStringLiteral("lab0");
    static inline const QString printerLink = QStringLiteral("lab1");
    static QString address(int host) { return QStringLiteral("10.77.0.%1").arg(host); }

    NetNamespaceLab();
    ~NetNamespaceLab();
    NetNamespaceLab(const NetNamespaceLab&) = delete;
    NetNamespaceLab& operator=(const NetNamespaceLab&) = delete;

    bool isUp() const { return _up; }
    const QString& failure() const { return _failure; }
    const QString& clientNamespace() const { return _client; }
    const QString& printerNamespace() const { return _printers; }
    // The launcher prefix that runs a program among the printers.
    QStringList inPrinters() const;

    // Gives the printers' end of the link one more address (a printer of its own).
    bool addPrinterAddress(const QString& address, QString* error = nullptr);

    struct MdnsService {
        QString instance; // "Shop MK4"
        QString type;     // "_http._tcp"
        quint16 port = 80;
        QString host; // "mk4.local", published by startAvahi's `hosts`
        QStringList txt;
    };
    // Starts avahi-daemon among the printers with static services and host names (name → address).
    bool startAvahi(const QList<MdnsService>& services, const QMap<QString, QString>& hosts,
                    QString* error = nullptr);

    struct Run {
        int exitCode = -1;
        QString output;
    };
    // Runs this test program inside the client namespace with a gtest filter (disabled tests
    // included); `detail` reaches it through insideDetail().
    Run runTestInClient(const QString& gtestFilter, const Json& detail, int timeoutMs = 180000) const;
    // Runs any program inside the client namespace the same way.
    Run runInClient(const QString& program, const QStringList& arguments, const Json& detail,
                    int timeoutMs = 180000) const;

    // In a program started by runInClient: the detail handed over. None (and `why`) when this
    // process is not in a lab's client namespace or sees any interface but loopback and the lab's
    // link with its addresses; such a process must not send anything.
    static std::optional<Json> insideDetail(QString* why);

    // Removes the namespaces (and ends the processes in them) of earlier runs whose process is gone.
    static void removeStale();

private:
    bool _build();
    void _tearDown();

    bool _up = false;
    QString _failure;
    QString _client;
    QString _printers;
    QTemporaryDir _avahiDir;
    std::unique_ptr<QProcess> _avahi;
};
