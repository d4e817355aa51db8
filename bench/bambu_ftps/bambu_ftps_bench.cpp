// One print file (default 200 MiB) uploaded to a local vsftpd with implicit TLS on loopback:
//
//   1. plain curl (protected data connection), the reference;
//   2. the bridge's Python route (python3 running the shipped upload script; protected data for a
//      P1S, clear data for an A1);
//   3. the bridge's native route (A1, neither python3 nor curl on PATH; clear data);
//   4. the bridge's curl route (no python3 on PATH);
//
// each timed from the call to the end of the upload, the file compared on the server afterwards.
// During the native upload the bridge's peak RSS is reset (/proc/self/clear_refs) and its growth
// over the RSS before the upload reported.
//
// Options: --size-mib N (200), --runs N (1; the best run of each route counts).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

#include "bench_options.h"
#include "core/app_logger.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "process_usage.h"
#include "support/coro_test.h"
#include "support/scoped_path.h"
#include "support/vsftpd_server.h"

namespace {

const QString kCode = QStringLiteral("bench123");

// Access code shared by the vsftpd server and every client; the plain curl route sends it as the
// password of user bblp.
void resetPeakRss() {
    // Writing "5" to this Linux file sets the process's VmHWM (peak RSS) back to its current RSS;
    // if the open fails nothing is reset and VmHWM keeps the earlier peak.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

QByteArray fileHash(const QString& path) {
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The file is streamed into the hash. A file that cannot be opened or read gives an empty
    // result, which never equals the 32-byte expected digest, so a missing upload counts as a
    // mismatch.
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return hash.result();
}

// bestSeconds stays 0 until a run succeeds. ok, once false, stays false, so a route that fails in
// any run is left out of the table even if other runs passed.
struct Route {
    QString name;
    std::function<QString()> run; // error text, empty on success
    double bestSeconds = 0;
    bool ok = true;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int sizeMib = option(args, QStringLiteral("--size-mib"), 200);
    const int runs = std::max(1, option(args, QStringLiteral("--runs"), 1));
    AppLogger::instance().setConsoleEnabled(false);

    QString why;
    if (!VsftpdServer::available(&why)) {
        std::fprintf(stderr, "vsftpd peer unavailable: %s\n", qPrintable(why));
        return 1;
    }
    VsftpdServer::Options options;
    options.accessCode = kCode;
    VsftpdServer server(options);
    server.start();

    QTemporaryDir work;
    const QString local = work.filePath(QStringLiteral("bench.3mf"));
    {
        QFile f(local);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // Every 8-byte word is computed from the MiB index i and the offset j, so no two blocks
        // are equal and a dropped, repeated or reordered block changes the hash; the 1 MiB size is
        // a multiple of 8, so the last word fits.
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < sizeMib; ++i) {
            for (qsizetype j = 0; j < block.size(); j += 8)
                *reinterpret_cast<quint64*>(block.data() + j) =
                    quint64(i) * 0x9E3779B97F4A7C15ull ^ quint64(j) * 0xBF58476D1CE4E5B9ull;
            f.write(block);
        }
    }
    const QByteArray expected = fileHash(local);
    const qint64 bytes = qint64(sizeMib) * 1024 * 1024;

    const auto viaClient = [&](QStringList tools, QString model) {
        // tools and model are copied into the closure because the outer lambda's parameters end
        // when it returns. As the header describes, the tools on PATH decide the client's route.
        // An exception from the upload becomes the error text, and an empty string means success.
        return [&, tools, model]() -> QString {
            ScopedPath path(tools);
            BambuFtpClient client(server.address(), kCode, model);
            try {
                runTask(client.uploadFile(local, QStringLiteral("bench.3mf")));
            } catch (const std::exception& e) {
                return errorText(e);
            }
            return QString();
        };
    };
    // Stays -1 until the native route has run; across runs it keeps the largest growth.
    long nativeRssGrowthKb = -1;
    std::vector<Route> routes;
    routes.push_back(
        {QStringLiteral("plain curl (PROT P)"), [&]() -> QString {
             QProcess curl;
             curl.start(QStringLiteral("/usr/bin/curl"),
                        {QStringLiteral("-K"), QStringLiteral("-"), QStringLiteral("--ssl-reqd"),
                         QStringLiteral("--insecure"), QStringLiteral("--tls-max"), QStringLiteral("1.2"),
                         QStringLiteral("--ftp-pasv"), QStringLiteral("-sS"), QStringLiteral("-T"), local,
                         QStringLiteral("ftps://%1:990//bench.3mf").arg(server.address())});
             // With -K - curl reads this config line from stdin, so the credentials stay off the
             // command line. Closing the write channel ends the config so curl can start; the wait
             // has no timeout.
             curl.write("user = \"bblp:" + kCode.toUtf8() + "\"\n");
             curl.closeWriteChannel();
             curl.waitForFinished(-1);
             // A nonzero exit code returns curl's stderr as the error text.
             return curl.exitCode() == 0 ? QString() : QString::fromUtf8(curl.readAllStandardError());
         }});
    routes.push_back({QStringLiteral("python route, P1S (PROT P)"),
                      viaClient({QStringLiteral("python3")}, QStringLiteral("P1S"))});
    routes.push_back({QStringLiteral("python route, A1 (PROT C)"),
                      viaClient({QStringLiteral("python3")}, QStringLiteral("A1"))});
    routes.push_back({QStringLiteral("native route, A1 (PROT C)"), [&]() -> QString {
                          // Growth is the peak during the upload minus the RSS just before it. For
                          // example, VmRSS 50000 KB and VmHWM 60240 KB afterwards give 10240 KB,
                          // printed as 10.0 MiB.
                          const long before = procStatusKb("VmRSS:");
                          resetPeakRss();
                          // An empty tool list builds the closure with no python3 or curl and
                          // calls it at once.
                          const QString error = viaClient({}, QStringLiteral("A1"))();
                          const long growth = procStatusKb("VmHWM:") - before;
                          nativeRssGrowthKb = std::max(nativeRssGrowthKb, growth);
                          return error;
                      }});
    routes.push_back({QStringLiteral("curl route, P1S (PROT P)"),
                      viaClient({QStringLiteral("curl")}, QStringLiteral("P1S"))});

    for (int run = 0; run < runs; ++run) {
        for (Route& route : routes) {
            // Removes the previous upload so a stale file cannot pass the hash check.
            QFile::remove(server.storagePath(QStringLiteral("/bench.3mf")));
            QElapsedTimer timer;
            timer.start();
            const QString error = route.run();
            // Only route.run is timed; the hash check below is not.
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            // A route fails on error text or on a stored file whose hash differs from the local
            // one.
            if (!error.isEmpty() || fileHash(server.storagePath(QStringLiteral("/bench.3mf"))) != expected) {
                std::fprintf(stderr, "%s failed: %s\n", qPrintable(route.name),
                             error.isEmpty() ? "stored file differs" : qPrintable(error));
                route.ok = false;
                continue;
            }
            // 0 means no successful run yet, so the first success always sets bestSeconds.
            if (route.bestSeconds == 0 || seconds < route.bestSeconds)
                route.bestSeconds = seconds;
        }
    }

    std::printf("file: %d MiB, runs: %d (best of each), vsftpd on %s:990 with implicit TLS\n", sizeMib, runs,
                qPrintable(server.address()));
    for (const Route& route : routes)
        if (route.ok)
            std::printf("%-28s %7.2f s  %8.1f MiB/s\n", qPrintable(route.name), route.bestSeconds,
                        double(bytes) / 1048576.0 / route.bestSeconds);
    // Indices 0 and 3 depend on the push_back order above.
    const Route& curl = routes[0];
    const Route& native = routes[3];
    if (curl.ok && native.ok)
        std::printf("native / plain curl throughput: %.2fx (target >= 0.9x)\n",
                    curl.bestSeconds / native.bestSeconds);
    std::printf("bridge peak RSS growth during the native upload: %.1f MiB (target < 32 MiB)\n",
                double(nativeRssGrowthKb) / 1024.0);
    bool allOk = true;
    for (const Route& route : routes)
        allOk = allOk && route.ok;
    // 2 marks a route failure, apart from the 1 returned when setup fails.
    return allOk ? 0 : 2;
}
