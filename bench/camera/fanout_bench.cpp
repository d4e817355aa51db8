// LAN MJPEG fan-out: one feed at 30 frames per second of 100 KB to 20 viewers on loopback.
// Reports the frames each viewer received (as a share of the frames offered) and the CPU time
// the serving process used, first with fast viewers only, then with one more viewer that never
// reads.
//
//   bench_camera_fanout [seconds per run, default 10] [viewers, default 20]
//
// The viewers run in a child process (this program with --viewers) so that the server's CPU
// share is measured on its own.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/app_logger.h"
#include "core/clock.h"
#include "core/json.h"
#include "ostrel/lan_mjpeg_server.h"

namespace {

// User and system CPU seconds of this process.
std::pair<double, double> cpuSeconds() {
    // getrusage with RUSAGE_SELF covers every thread of this process but not its children, so the
    // viewer process's reading does not count here. Seconds and microseconds are added as
    // fractions: 1 s and 250000 us give 1.25.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
            usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
}

// Opens a blocking loopback connection and sends one GET for the BENCH feed. Returns the
// descriptor, or -1 when connect or write fails.
int connectViewer(quint16 port, bool stalled) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (stalled) {
        // The small receive buffer is set before connect, so the window offered to the server
        // stays small. A viewer that never reads then fills it after a few KB of the first 100 KB
        // frame.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // sizeof counts the terminating NUL, hence the - 1 in the write.
    const char request[] = "GET /mjpeg/BENCH HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request, sizeof request - 1) < 0)
        return -1;
    return fd;
}

// Counts complete parts on one viewer connection.
struct Viewer {
    int fd = -1;
    // Bytes received but not yet parsed.
    std::string buffer;
    // Set once the HTTP response head (up to its first blank line) has been dropped.
    bool headDone = false;
    // Body bytes, plus the CRLF after the body, still to discard for the current part; this
    // carries over between consume calls.
    size_t skip = 0;
    // Parts whose whole body has been skipped.
    int frames = 0;
    bool closed = false;

    // Each read is appended and parsed as far as possible: response head once, then part head,
    // body and again. With "Content-Length: 102400" the part needs 102402 more bytes, and frames
    // grows only when skip reaches zero.
    void consume(const char* data, size_t size) {
        buffer.append(data, size);
        while (true) {
            if (!headDone) {
                const auto end = buffer.find("\r\n\r\n");
                if (end == std::string::npos)
                    return;
                buffer.erase(0, end + 4);
                headDone = true;
            }
            if (skip > 0) {
                const size_t n = std::min(skip, buffer.size());
                buffer.erase(0, n);
                skip -= n;
                // The body is still incomplete; wait for the next read.
                if (skip > 0)
                    return;
                ++frames;
            }
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            // The length header must lie inside this part head; until it does, the loop waits for
            // more data.
            const auto at = buffer.find("Content-Length: ");
            if (at == std::string::npos || at > end)
                return;
            // 16 is the length of "Content-Length: "; the added 2 covers the CRLF that follows the
            // body.
            skip = std::stoul(buffer.substr(at + 16, end - at - 16)) + 2;
            buffer.erase(0, end + 4);
        }
    }
};

// Child process: `count` reading viewers (and one that never reads when `stalled`) for
// `seconds`; prints the frame counts as a JSON array.
int runViewers(quint16 port, int count, int seconds, bool stalled) {
    // The stalled viewer is not in fds, so it is never polled or read and its socket only fills
    // up.
    std::vector<Viewer> viewers(count);
    for (auto& v : viewers)
        v.fd = connectViewer(port, false);
    const int stalledFd = stalled ? connectViewer(port, true) : -1;
    QElapsedTimer timer;
    timer.start();
    std::vector<pollfd> fds(count);
    std::vector<char> chunk(256 * 1024);
    // The 50 ms poll timeout lets the loop see the end of the run even when no data arrives.
    while (timer.elapsed() < seconds * 1000) {
        for (int i = 0; i < count; ++i)
            fds[i] = {viewers[i].fd, static_cast<short>(viewers[i].closed ? 0 : POLLIN), 0};
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            // POLLHUP or POLLERR also lead to a read, which then returns 0 or -1 and marks the
            // viewer closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(viewers[i].fd, chunk.data(), chunk.size());
            if (n <= 0)
                viewers[i].closed = true;
            else
                viewers[i].consume(chunk.data(), static_cast<size_t>(n));
        }
    }
    // One count per reading viewer, in connection order; runServer parses this line from the
    // child's stdout.
    Json counts = Json::array();
    for (auto& v : viewers) {
        counts.push_back(v.frames);
        ::close(v.fd);
    }
    if (stalledFd >= 0)
        ::close(stalledFd);
    std::printf("%s\n", dumpJson(counts).constData());
    return 0;
}

// Completes with no frame; it is given to registerFeed beside the factory that returns the live
// stream.
QCoro::Task<std::optional<QByteArray>> noFrame() {
    co_return std::nullopt;
}

// The task is not awaited; its caller spins the event loop until done is set.
QCoro::Task<void> startServer(LanMjpegServer* server, bool* done) {
    co_await server->start();
    *done = true;
}

struct RunResult {
    int offered = 0;
    QList<int> received;
    double cpuShare = 0;
    double userShare = 0;
    // Stays -1 until the watch timer sees the viewer count fall back to the fast viewers alone.
    double stalledDroppedAfter = -1;
};

RunResult runServer(const QString& self, int seconds, int viewers, bool stalled) {
    // Port 0 lets the system pick a free port, read back later through boundPort.
    LanMjpegServer server(quint16(0));
    server.setListenAddress(QHostAddress::LocalHost);
    bool started = false;
    startServer(&server, &started);
    while (!started)
        QCoreApplication::processEvents();
    auto live = JpegFrameStream::create();
    server.registerFeed(QStringLiteral("BENCH"), noFrame, {}, [live] { return live; });

    QProcess child;
    // The child runs one second longer than the measured window, so its viewers stay connected to
    // the end.
    child.start(self,
                {QStringLiteral("--viewers"), QString::number(server.boundPort()), QString::number(viewers),
                 QString::number(seconds + 1), stalled ? QStringLiteral("1") : QStringLiteral("0")});
    const int expected = viewers + (stalled ? 1 : 0);
    QElapsedTimer wait;
    wait.start();
    // Up to 5 s for every viewer to register, so that counting starts with all of them in.
    while (server.feed(QStringLiteral("BENCH"))->viewerCount() < expected && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    RunResult result;
    // The first four bytes of each copy are replaced by the frame's sequence number, so successive
    // frames differ.
    QByteArray frame(100 * 1024, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>((i * 31) & 0xFF);
    QElapsedTimer clock;
    clock.start();
    const auto cpuBefore = cpuSeconds();
    // 1000 / 30 truncates to 33 ms, about 30.3 frames per second, some 303 frames in 10 s.
    Timer producer = appClock().periodic(Duration(1000 / 30), [&] {
        QByteArray next = frame;
        std::memcpy(next.data(), &result.offered, sizeof result.offered);
        ++result.offered;
        live->addFrame(next);
    });
    // Blocks in the event loop (no polling) until the run is over.
    QEventLoop loop;
    Timer watch = appClock().periodic(Duration(50), [&] {
        if (stalled && result.stalledDroppedAfter < 0 &&
            server.feed(QStringLiteral("BENCH"))->viewerCount() == viewers)
            result.stalledDroppedAfter = clock.elapsed() / 1000.0;
        if (clock.elapsed() >= seconds * 1000)
            loop.quit();
    });
    loop.exec();
    // The timers stop before the CPU reading, so no frame is produced outside the window.
    watch.reset();
    producer.reset();
    const auto cpuAfter = cpuSeconds();
    const double wall = clock.elapsed() / 1000.0;
    // Shares are fractions of one core: 2.5 s of user time over 10 s gives 0.25, printed as 25 %.
    result.userShare = (cpuAfter.first - cpuBefore.first) / wall;
    result.cpuShare = result.userShare + (cpuAfter.second - cpuBefore.second) / wall;

    child.waitForFinished(15000);
    // Output that is not a JSON array leaves received empty, and report then prints no viewer
    // report.
    const Json counts = parseJsonOrDiscarded(child.readAllStandardOutput().trimmed());
    if (counts.is_array())
        for (const Json& c : counts)
            result.received.append(c.get<int>());
    server.stop();
    return result;
}

void report(const char* title, const RunResult& r) {
    QList<int> sorted = r.received;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.isEmpty()) {
        std::printf("%s: no viewer report\n", title);
        return;
    }
    // The max with 1 keeps the percentages finite when no frame was offered.
    const auto share = [&](int n) { return 100.0 * n / std::max(1, r.offered); };
    // The median is sorted[size / 2], the upper one for an even count: index 10 of 20 viewers.
    std::printf("%s: %d frames offered; per viewer min %d (%.1f %%), median %d (%.1f %%), max %d; "
                "server CPU %.1f %% of one core (user %.1f %%, kernel %.1f %%)",
                title, r.offered, sorted.front(), share(sorted.front()), sorted[sorted.size() / 2],
                share(sorted[sorted.size() / 2]), sorted.back(), r.cpuShare * 100, r.userShare * 100,
                (r.cpuShare - r.userShare) * 100);
    if (r.stalledDroppedAfter >= 0)
        std::printf("; stalled viewer dropped after %.1f s", r.stalledDroppedAfter);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Child mode, checked first: port, viewer count, seconds and stall flag.
    if (args.size() >= 6 && args[1] == QStringLiteral("--viewers"))
        return runViewers(static_cast<quint16>(args[2].toUInt()), args[3].toInt(), args[4].toInt(),
                          args[5] == "1");
    AppLogger::instance().setConsoleEnabled(false);
    // At least 2 seconds per run.
    const int seconds = args.size() > 1 ? std::max(2, args[1].toInt()) : 10;
    const int viewers = args.size() > 2 ? std::max(1, args[2].toInt()) : 20;
    // The two runs happen one after the other, each with its own server and child process.
    report("fast viewers only", runServer(app.applicationFilePath(), seconds, viewers, false));
    report("plus one stalled viewer", runServer(app.applicationFilePath(), seconds, viewers, true));
    return 0;
}
