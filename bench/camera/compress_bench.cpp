// Compression of camera frames for upload: median time per frame, encodes used, and how long
// the event loop was blocked while JpegCompress::forUpload ran. Then one camera's feed of similar
// frames, each starting its ladder where the previous one fitted, beside one plain libjpeg-turbo
// decode and quality-82 encode of the same frames.
//
//   bench_camera_compress [frames per size, default 9] [--grid]
//   bench_camera_compress --feed [frames, default 30]
//
// --feed runs only the 1080p feed, for instruction counts that do not move with the machine's
// load: under valgrind --tool=callgrind, the inclusive counts of compressHinted, compressAlone
// and plainDecodeEncodeMs (one call per frame each) compare the three.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

#include <turbojpeg.h>

#include <cstdio>
#include <ctime>
#include <numeric>
#include <optional>
#include <vector>

#include "bench_frames.h"
#include "core/clock.h"
#include "ostrel/jpeg_compress.h"

namespace {

struct Run {
    double maxBlockMs = 0;
    qint64 outputBytes = 0;
    bool done = false;
};

QCoro::Task<void> compressAll(QList<QByteArray> frames, Run* run) {
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QByteArray out = co_await JpegCompress::forUpload(frames[i]);
        run->outputBytes += out.size();
    }
    run->done = true;
}

void benchSize(int width, int height, int count, bool grid) {
    const QList<QByteArray> frames = makeCameraFrames(width, height, count);
    QList<double> times;
    QList<double> encodes;
    QList<double> inputKb;
    int fallbacks = 0;
    qsizetype largest = 0;
    for (const QByteArray& frame : frames) {
        JpegCompress::compress(frame); // warm-up of caches and allocator
        QElapsedTimer timer;
        timer.start();
        const JpegCompress::Outcome outcome = JpegCompress::compress(frame);
        times.append(timer.nsecsElapsed() / 1e6);
        encodes.append(outcome.encodes);
        inputKb.append(frame.size() / 1024.0);
        fallbacks += outcome.fallback ? 1 : 0;
        largest = std::max(largest, outcome.bytes.size());
        if (grid) {
            std::printf("  frame %lld KB -> %dx q%d after %d encodes (%lld bytes)\n",
                        static_cast<long long>(frame.size() / 1024), outcome.chosen.width,
                        outcome.chosen.quality, outcome.encodes,
                        static_cast<long long>(outcome.bytes.size()));
            for (const auto& [attempt, size] : JpegCompress::sizeGrid(frame))
                std::printf("    w%-5d q%-3d %7lld%s\n", attempt.width, attempt.quality,
                            static_cast<long long>(size), size <= JpegCompress::limit ? "  fits" : "");
        }
    }

    // The event loop while forUpload works: a 1 ms timer notes the longest gap between its ticks.
    Run run;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QList<double> gaps;
    Timer probe = appClock().periodic(Duration(1), [&] {
        const double gap = sinceTick.nsecsElapsed() / 1e6 - 1.0;
        gaps.append(gap);
        run.maxBlockMs = std::max(run.maxBlockMs, gap);
        sinceTick.restart();
    });
    QElapsedTimer busy;
    busy.start();
    compressAll(frames, &run);
    while (!run.done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const qint64 busyMs = busy.elapsed();
    const QList<double> busyGaps = gaps;
    // The same probe with nothing to do, for comparison (other processes share the cores).
    gaps.clear();
    sinceTick.restart();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < busyMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    probe.reset();
    const auto p99 = [](QList<double> values) {
        if (values.isEmpty())
            return 0.0;
        std::sort(values.begin(), values.end());
        return values[static_cast<qsizetype>(values.size() * 0.99)];
    };
    const double idleMax = gaps.isEmpty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());

    std::printf(
        "%dx%d: %lld frames, input median %.0f KB; compress median %.1f ms (min %.1f, max %.1f); "
        "encodes median %.0f (max %.0f); fallbacks %d; largest output %lld bytes (limit %lld); "
        "event loop while compressing: max block %.2f ms, p99 %.2f ms (idle: max %.2f ms, p99 %.2f ms)\n",
        width, height, static_cast<long long>(frames.size()), median(inputKb), median(times),
        *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
        median(encodes), *std::max_element(encodes.begin(), encodes.end()), fallbacks,
        static_cast<long long>(largest), static_cast<long long>(JpegCompress::limit), run.maxBlockMs,
        p99(busyGaps), idleMax, p99(gaps));
}

// One decode to RGB and one quality-82 4:2:0 encode at the full size, nothing else.
[[gnu::noinline]] double plainDecodeEncodeMs(const QByteArray& frame) {
    QElapsedTimer timer;
    timer.start();
    tjhandle decoder = tjInitDecompress();
    tjhandle encoder = tjInitCompress();
    const auto* src = reinterpret_cast<const unsigned char*>(frame.constData());
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    tjDecompressHeader3(decoder, src, static_cast<unsigned long>(frame.size()), &width, &height, &subsamp,
                        &colorspace);
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    tjDecompress2(decoder, src, static_cast<unsigned long>(frame.size()), rgb.data(), width, width * 3,
                  height, TJPF_RGB, 0);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420, 82, 0);
    tjFree(out);
    tjDestroy(encoder);
    tjDestroy(decoder);
    return timer.nsecsElapsed() / 1e6;
}

// CPU time of the calling thread in ms: unlike the wall time, it hardly moves with the load
// that other processes put on the machine.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The two ways of compressing a feed's frame, apart so that a profile tells them apart.
[[gnu::noinline]] JpegCompress::Outcome compressHinted(const QByteArray& frame,
                                                       const std::optional<JpegCompress::Hint>& hint) {
    return JpegCompress::compress(frame, JpegCompress::limit, hint);
}

[[gnu::noinline]] JpegCompress::Outcome compressAlone(const QByteArray& frame) {
    return JpegCompress::compress(frame);
}

// One camera's frames in order, the hint of each frame passed to the next.
void benchFeed(int width, int height, int count) {
    const QList<QByteArray> frames = makeFeedFrames(width, height, count);
    JpegCompress::compress(frames.front()); // warm-up
    plainDecodeEncodeMs(frames.front());
    std::optional<JpegCompress::Hint> hint;
    QList<double> times, encodes, plain, inputKb, cpu, plainCpu;
    qsizetype largest = 0;
    for (const QByteArray& frame : frames) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        const JpegCompress::Outcome outcome = compressHinted(frame, hint);
        cpu.append(threadCpuMs() - cpuStart);
        times.append(timer.nsecsElapsed() / 1e6);
        if (outcome.next)
            hint = outcome.next;
        encodes.append(outcome.encodes);
        inputKb.append(frame.size() / 1024.0);
        largest = std::max(largest, outcome.bytes.size());
        const double plainStart = threadCpuMs();
        plain.append(plainDecodeEncodeMs(frame));
        plainCpu.append(threadCpuMs() - plainStart);
    }
    // The same frames each on its own (no hint), for comparison.
    QList<double> coldTimes, coldEncodes;
    for (const QByteArray& frame : frames) {
        QElapsedTimer timer;
        timer.start();
        const JpegCompress::Outcome outcome = compressAlone(frame);
        coldTimes.append(timer.nsecsElapsed() / 1e6);
        coldEncodes.append(outcome.encodes);
    }
    std::printf(
        "feed %dx%d: %lld similar frames, input median %.0f KB; with the previous frame's step: median "
        "%.1f ms, %.2f encodes (mean %.2f, max %.0f), largest output %lld bytes; each frame alone: "
        "median %.1f ms, %.0f encodes; plain libjpeg-turbo decode + q82 encode: median %.1f ms\n",
        width, height, static_cast<long long>(frames.size()), median(inputKb), median(times), median(encodes),
        std::accumulate(encodes.begin(), encodes.end(), 0.0) / encodes.size(),
        *std::max_element(encodes.begin(), encodes.end()), static_cast<long long>(largest), median(coldTimes),
        median(coldEncodes), median(plain));
    std::printf("feed %dx%d CPU time (this thread): with the previous frame's step median %.1f ms; plain "
                "decode + encode median %.1f ms\n",
                width, height, median(cpu), median(plainCpu));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool grid = args.contains(QStringLiteral("--grid"));
    int count = 9;
    for (const QString& a : args.mid(1))
        if (a.toInt() > 0)
            count = a.toInt();
    if (args.contains(QStringLiteral("--feed"))) {
        benchFeed(1920, 1080, args.size() > 2 ? count : 30);
        return 0;
    }
    benchSize(1920, 1080, count, grid);
    benchSize(1280, 720, count, grid);
    benchFeed(1920, 1080, std::max(count, 30));
    benchFeed(1280, 720, std::max(count, 30));
    return 0;
}
