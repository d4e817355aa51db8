// Bambu RTSPS live view at scale: `printers` simulated printer cameras (tests/peers/bambu-rtsp:
// GStreamer's RTSP server behind socat's TLS, each on its own loopback address and port 322),
// each read by the bridge's live view (RTSP TLS proxy + ffmpeg) and served by the LAN MJPEG
// server to `viewers` viewers per printer.
//
// Reports the bridge's CPU share and RSS while everything streams (the viewers run in a child
// process; ffmpeg and the camera peers are measured apart from /proc), the frames each viewer
// received, and the time to the first frame: for the first viewer of a printer (camera
// connection and ffmpeg start included) and for a new viewer joining a running stream.
//
//   bench_camera_live [seconds, default 20] [printers, default 10] [viewers per printer, default 3]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/app_logger.h"
#include "core/clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/child_process_pipe.h"
#include "printers/bambu/bambu_camera_live_stream.h"
#include "printers/bambu/bambu_ffmpeg_grab.h"

namespace {

// The same access code goes to each camera peer through its environment and to each live stream's
// options.
const QString kCode = QStringLiteral("b3nchc0d");

// User plus system CPU of the whole bridge process, all threads included.
double cpuSecondsSelf() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// utime + stime of a process in seconds (0 when it is gone).
double cpuSecondsOf(qint64 pid) {
    // The command name in /proc/<pid>/stat may contain spaces or parentheses, so fields are taken
    // after the last ')'. Counted from the state field, indices 11 and 12 are utime and stime in
    // clock ticks: 250 + 50 ticks at 100 per second give 3 s.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS is given in kB; 51200 kB gives 50 MB.
double rssMegabytes(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Keeps the event loop running for ms milliseconds, so sockets, timers and coroutines progress
// meanwhile.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Draws 127.a.b.c with a in 10..249 and c in 2..251, and keeps the first address where port 322
// can be listened on. The probe server closes when it goes out of scope. After 200 failures the
// program aborts.
QString freeLoopbackAddress() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint32 r = QRandomGenerator::global()->generate();
        const QString address = QStringLiteral("127.%1.%2.%3")
                                    .arg(10 + (r & 0xff) % 240)
                                    .arg((r >> 8) & 0xff)
                                    .arg(2 + ((r >> 16) & 0xff) % 250);
        QTcpServer server;
        if (server.listen(QHostAddress(address), 322))
            return address;
    }
    qFatal("no free loopback address");
}

// One simulated camera: the RTSP server and its TLS front.
struct Camera {
    QString address;
    // The RTSP camera peer, listening on an inner port of the same address.
    std::unique_ptr<QProcess> server;
    // socat, which accepts TLS on port 322 and forwards to the inner port.
    std::unique_ptr<QProcess> tls;
};

Camera startCamera(const QString& peerScript, const QString& certDir) {
    Camera camera;
    camera.address = freeLoopbackAddress();
    QTcpServer probe;
    // Listening on port 0 and closing again yields a port number for the peer to bind.
    probe.listen(QHostAddress(camera.address), 0);
    const quint16 inner = probe.serverPort();
    probe.close();
    camera.server = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BAMBU_RTSP_ACCESS_CODE"), kCode);
    camera.server->setProcessEnvironment(env);
    camera.server->start(QStringLiteral("/usr/bin/python3"),
                         {peerScript, QStringLiteral("--host"), camera.address, QStringLiteral("--port"),
                          QString::number(inner), QStringLiteral("--width"), QStringLiteral("640"),
                          QStringLiteral("--height"), QStringLiteral("360"), QStringLiteral("--fps"),
                          QStringLiteral("10")});
    camera.server->waitForStarted();
    QElapsedTimer t;
    t.start();
    // The peer's first output line is taken as its ready signal; this 30 s budget is shared with
    // the TLS wait below.
    while (!camera.server->canReadLine() && t.elapsed() < 30000)
        camera.server->waitForReadyRead(200);
    camera.tls = std::make_unique<QProcess>();
    camera.tls->start(
        QStringLiteral("socat"),
        {QStringLiteral("OPENSSL-LISTEN:322,bind=%1,reuseaddr,fork,cert=%2/cert.pem,key=%2/key.pem,verify=0")
             .arg(camera.address, certDir),
         QStringLiteral("TCP:%1:%2").arg(camera.address).arg(inner)});
    camera.tls->waitForStarted();
    // Ends at the first accepted connection or when the shared 30 s run out; a timeout is not
    // reported.
    while (t.elapsed() < 30000) {
        QTcpSocket s;
        s.connectToHost(camera.address, 322);
        if (s.waitForConnected(200))
            break;
        QThread::msleep(20);
    }
    return camera;
}

void stopCamera(Camera& camera) {
    // The TLS front stops before the camera peer; each gets terminate, then kill after 3 s.
    for (QProcess* p : {camera.tls.get(), camera.server.get()}) {
        p->closeWriteChannel();
        p->terminate();
        if (!p->waitForFinished(3000)) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
}

// A viewer in this process: the time from its request to its first complete part.
struct TimedViewer {
    QTcpSocket socket;
    QElapsedTimer timer;
    QByteArray received;
    qint64 firstFrameMs = -1;

    // Connects with a blocking wait of up to 3 s, sends the request and then parses on each
    // readyRead. The timer starts before connecting, so connection time is part of firstFrameMs.
    void open(quint16 port, const QString& name) {
        timer.start();
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(3000);
        socket.write("GET /mjpeg/" + name.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            received += socket.readAll();
            const qsizetype head = received.indexOf("\r\n\r\n");
            const qsizetype part = head < 0 ? -1 : received.indexOf("Content-Length: ", head);
            // The first part counts once its whole body is buffered: with the part head ending at
            // 300 and a length of 20000, 20304 bytes are needed.
            if (firstFrameMs < 0 && part >= 0) {
                const qsizetype partHead = received.indexOf("\r\n\r\n", part);
                const qsizetype length = received.mid(part + 16, partHead - part - 16).trimmed().toLongLong();
                if (partHead > 0 && received.size() >= partHead + 4 + length)
                    firstFrameMs = timer.elapsed();
            }
            // Past 1 MB the buffer is dropped; firstFrameMs becomes 0 if it was still unset.
            if (received.size() > 1024 * 1024)
                received.clear(), firstFrameMs = std::max<qint64>(firstFrameMs, 0);
        });
    }
};

QCoro::Task<std::optional<QByteArray>> noFrame() {
    co_return std::nullopt;
}

QCoro::Task<void> startServer(LanMjpegServer* server, bool* done) {
    co_await server->start();
    *done = true;
}

// The adapter's camera probe learns ffmpeg's RTSP time-out option when the printer connects,
// long before a viewer comes; so does the bench.
QCoro::Task<void> learnFfmpegOptions(bool* done) {
    // ffmpeg is looked up on PATH.
    co_await BambuFfmpegGrab::rtspSocketTimeoutFlag(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));
    *done = true;
}

QString stats(QList<qint64> values) {
    std::sort(values.begin(), values.end());
    // A viewer that never got a frame holds -1, which sorts first and makes the whole result
    // "missing".
    if (values.isEmpty() || values.front() < 0)
        return QStringLiteral("missing");
    return QStringLiteral("median %1 ms, max %2 ms").arg(values[values.size() / 2]).arg(values.back());
}

// Child process: `perPrinter` viewers of each named feed for `seconds`; prints the frame counts.
int runViewers(quint16 port, const QStringList& names, int perPrinter, int seconds) {
    std::vector<std::unique_ptr<TimedViewer>> viewers;
    for (const QString& name : names)
        for (int i = 0; i < perPrinter; ++i) {
            viewers.push_back(std::make_unique<TimedViewer>());
            viewers.back()->open(port, name);
        }
    // Counting parts: each part carries one "Content-Length".
    std::vector<int> parts(viewers.size(), 0);
    for (size_t i = 0; i < viewers.size(); ++i)
        QObject::connect(&viewers[i]->socket, &QTcpSocket::readyRead, [&, i] {
            parts[i] += static_cast<int>(viewers[i]->received.count("Content-Length"));
            viewers[i]->received.clear();
        });
    spin(seconds * 1000);
    std::sort(parts.begin(), parts.end());
    // Min, median and max parts per viewer, which main splits on spaces.
    std::printf("%d %d %d\n", parts.front(), parts[parts.size() / 2], parts.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 5 && args[1] == QStringLiteral("--viewers"))
        return runViewers(static_cast<quint16>(args[2].toUInt()), args[3].split(QLatin1Char(',')),
                          args[4].toInt(), args[5].toInt());
    AppLogger::instance().setConsoleEnabled(false);
    // At least 5 seconds.
    const int seconds = args.size() > 1 ? std::max(5, args[1].toInt()) : 20;
    const int printers = args.size() > 2 ? std::max(1, args[2].toInt()) : 10;
    const int perPrinter = args.size() > 3 ? std::max(1, args[3].toInt()) : 3;
    const QString peerScript = QStringLiteral(ROREDI_SOURCE_ROOT "/tests/peers/bambu-rtsp/rtsp_camera.py");

    QTemporaryDir certDir;
    QProcess openssl;
    // A self-signed P-256 certificate with an unencrypted key (-nodes), written where socat reads
    // cert.pem and key.pem.
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=printer"),
         QStringLiteral("-keyout"), certDir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
         certDir.filePath(QStringLiteral("cert.pem"))});
    openssl.waitForFinished(30000);

    std::vector<Camera> cameras;
    // Cameras start one after another; each may take up to 30 s.
    for (int i = 0; i < printers; ++i)
        cameras.push_back(startCamera(peerScript, certDir.path()));
    std::printf("%d camera peers up (640x360 H.264 at 10 fps each)\n", printers);

    LanMjpegServer server(quint16(0));
    server.setListenAddress(QHostAddress::LocalHost);
    bool started = false;
    startServer(&server, &started);
    while (!started)
        QCoreApplication::processEvents();
    bool learnt = false;
    // The ffmpeg option is learnt before any stream exists, as the header comment says the adapter
    // does.
    learnFfmpegOptions(&learnt);
    while (!learnt)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::vector<std::unique_ptr<BambuCameraLiveStream>> streams;
    QStringList names;
    for (int i = 0; i < printers; ++i) {
        BambuCameraLiveStream::Options options;
        options.host = cameras[i].address;
        options.accessCode = kCode;
        const QString name = QStringLiteral("BENCH%1").arg(i);
        options.logLabel = [name] { return name; };
        options.model = [] { return std::optional<QString>(QStringLiteral("X1C")); };
        options.chamberImage = [] { return false; };
        streams.push_back(std::make_unique<BambuCameraLiveStream>(std::move(options)));
        BambuCameraLiveStream* stream = streams.back().get();
        // The feed's frames come from the stream's streamFrames, through the factory handed to
        // registerFeed.
        server.registerFeed(name, noFrame, {}, [stream] { return stream->streamFrames(); });
        names << name;
    }

    // First viewer of each printer: camera connection and ffmpeg start included.
    std::vector<std::unique_ptr<TimedViewer>> firstViewers;
    // All first viewers open at once, so their first-frame times also include the cameras
    // competing with each other.
    for (const QString& name : names) {
        firstViewers.push_back(std::make_unique<TimedViewer>());
        firstViewers.back()->open(server.boundPort(), name);
    }
    QElapsedTimer wait;
    wait.start();
    // Waits up to 30 s; a viewer without a frame keeps -1 and makes the cold result "missing".
    while (wait.elapsed() < 30000 &&
           std::any_of(firstViewers.begin(), firstViewers.end(), [](auto& v) { return v->firstFrameMs < 0; }))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QList<qint64> cold;
    for (auto& v : firstViewers)
        cold << v->firstFrameMs;

    // The viewers of the run, in a child process; the first viewers leave once they are in.
    QProcess child;
    // The child's viewers outlast the measured window by 2 s.
    child.start(app.applicationFilePath(),
                {QStringLiteral("--viewers"), QString::number(server.boundPort()),
                 names.join(QLatin1Char(',')), QString::number(perPrinter), QString::number(seconds + 2)});
    // The child's viewers get 1.5 s to connect before the first viewers are dropped, then 0.5 s
    // more before measuring starts.
    spin(1500);
    firstViewers.clear();
    spin(500);

    const double bridgeBefore = cpuSecondsSelf();
    // Only ffmpeg processes running now are sampled; the same pids are read again at the end.
    std::vector<qint64> ffmpegPids;
    double ffmpegBefore = 0;
    double peersBefore = 0;
    for (auto& s : streams)
        if (auto p = s->streamProcess()) {
            ffmpegPids.push_back(p->processId());
            ffmpegBefore += cpuSecondsOf(p->processId());
        }
    for (auto& c : cameras)
        peersBefore += cpuSecondsOf(c.server->processId());
    QElapsedTimer run;
    run.start();
    double peakRss = 0;
    QList<qint64> warm;
    int nextWarm = 0;
    // Each pass spins one second and then samples RSS, so peakRss is the largest of the
    // once-per-second samples.
    while (run.elapsed() < seconds * 1000) {
        spin(1000);
        peakRss = std::max(peakRss, rssMegabytes(getpid()));
        // A new viewer joins a running stream now and then.
        if (nextWarm < printers && run.elapsed() > 2000) {
            TimedViewer viewer;
            viewer.open(server.boundPort(), names[nextWarm++]);
            QElapsedTimer t;
            t.start();
            while (viewer.firstFrameMs < 0 && t.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            warm << viewer.firstFrameMs;
        }
    }
    const double wall = run.elapsed() / 1000.0;
    // CPU per wall second over the run, the in-process warm viewers included.
    const double bridge = (cpuSecondsSelf() - bridgeBefore) / wall;
    double ffmpegAfter = 0;
    double peersAfter = 0;
    for (qint64 pid : ffmpegPids)
        ffmpegAfter += cpuSecondsOf(pid);
    for (auto& c : cameras)
        peersAfter += cpuSecondsOf(c.server->processId());
    child.waitForFinished(20000);
    // Missing fields print as empty strings through value().
    const QList<QByteArray> counts = child.readAllStandardOutput().trimmed().split(' ');

    std::printf("first frame, first viewer of a printer (connect + ffmpeg start): %s\n",
                qPrintable(stats(cold)));
    std::printf("first frame, new viewer of a running stream: %s\n", qPrintable(stats(warm)));
    std::printf("%d printers x %d viewers for %.1f s: frames per viewer min %s, median %s, max %s\n",
                printers, perPrinter, wall, counts.value(0).constData(), counts.value(1).constData(),
                counts.value(2).constData());
    std::printf("bridge: CPU %.1f %% of one core, RSS peak %.1f MB\n", bridge * 100, peakRss);
    std::printf("ffmpeg (%zu processes): CPU %.1f %% of one core in total\n", ffmpegPids.size(),
                (ffmpegAfter - ffmpegBefore) / wall * 100);
    std::printf("camera peers (GStreamer, H.264 encode): CPU %.1f %% of one core in total\n",
                (peersAfter - peersBefore) / wall * 100);

    // Streams are disposed and the server stopped; after 0.5 s liveCount reports how many child
    // processes remain.
    for (auto& s : streams)
        s->dispose();
    server.stop();
    spin(500);
    std::printf("ffmpeg left running after the streams were disposed: %d\n", ChildProcessPipe::liveCount());
    // Cameras stop last, after nothing reads from them any more.
    for (auto& c : cameras)
        stopCamera(c);
    return 0;
}
