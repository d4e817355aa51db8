#include "ostrel/jpeg_compress.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct TjHandle {
    explicit TjHandle(tjhandle h) : handle(h) {}
    ~TjHandle() {
        if (handle)
            tjDestroy(handle);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    tjhandle handle;
};

struct Plane {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<unsigned char> data; // rows packed: stride = width * channels
};

// A decoded frame: the JPEG's own Y, Cb, Cr planes at its own chroma subsampling (so no colour
// conversion or re-subsampling is needed), or one interleaved RGB plane for the rare JPEG that
// cannot be decoded that way (CMYK).
struct Image {
    int width = 0;
    int height = 0;
    int subsamp = TJSAMP_420;
    bool yuv = true;
    std::vector<Plane> planes;
};

// Whether a TurboJPEG call succeeded. A call that ends with only a warning (a frame cut short,
// extraneous bytes: common with camera streams) still produced the whole picture, so the frame
// is usable.
bool decoded(tjhandle handle, int result) {
    return result == 0 || tjGetErrorCode(handle) == TJERR_WARNING;
}

std::optional<Image> decode(const QByteArray& bytes) {
    TjHandle tj(tjInitDecompress());
    if (!tj.handle)
        return std::nullopt;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<unsigned long>(bytes.size());
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (!decoded(tj.handle,
                 tjDecompressHeader3(tj.handle, src, size, &width, &height, &subsamp, &colorspace)))
        return std::nullopt;
    if (width <= 0 || height <= 0 || static_cast<qint64>(width) * height > 100'000'000)
        return std::nullopt;
    Image image;
    image.width = width;
    image.height = height;
    if (colorspace != TJCS_CMYK && colorspace != TJCS_YCCK && subsamp >= 0) {
        image.subsamp = subsamp;
        const int count = subsamp == TJSAMP_GRAY ? 1 : 3;
        unsigned char* dst[3] = {};
        int strides[3] = {};
        for (int c = 0; c < count; ++c) {
            Plane plane;
            plane.width = tjPlaneWidth(c, width, subsamp);
            plane.height = tjPlaneHeight(c, height, subsamp);
            plane.data.resize(static_cast<size_t>(plane.width) * plane.height);
            image.planes.push_back(std::move(plane));
        }
        for (int c = 0; c < count; ++c) {
            dst[c] = image.planes[c].data.data();
            strides[c] = image.planes[c].width;
        }
        if (decoded(tj.handle, tjDecompressToYUVPlanes(tj.handle, src, size, dst, width, strides, height, 0)))
            return image;
        image.planes.clear();
    }
    image.yuv = false;
    image.subsamp = TJSAMP_420;
    Plane rgb;
    rgb.width = width;
    rgb.height = height;
    rgb.channels = 3;
    rgb.data.resize(static_cast<size_t>(width) * height * 3);
    if (!decoded(tj.handle,
                 tjDecompress2(tj.handle, src, size, rgb.data.data(), width, width * 3, height, TJPF_RGB, 0)))
        return std::nullopt;
    image.planes.push_back(std::move(rgb));
    return image;
}

// Resampling weights for one axis: every destination index takes a weighted sum of a run of
// source indices. A tent filter widened by the reduction factor, so that strong reductions
// average over all the pixels they drop instead of skipping them.
struct Taps {
    std::vector<int> start;
    std::vector<int> count;
    std::vector<int> weights; // 14-bit fixed point, `maxTaps` per destination index
    int maxTaps = 0;
};

Taps makeTaps(int srcSize, int dstSize) {
    const double scale = static_cast<double>(srcSize) / dstSize; // >= 1
    const double support = std::max(1.0, scale);
    const int widest = static_cast<int>(std::ceil(support)) * 2 + 1;
    std::vector<int> firsts(dstSize);
    std::vector<std::vector<double>> raw(dstSize);
    int maxTaps = 1;
    for (int i = 0; i < dstSize; ++i) {
        const double center = (i + 0.5) * scale - 0.5;
        int first = std::max(static_cast<int>(std::floor(center - support)) + 1, 0);
        const int last = std::min(static_cast<int>(std::ceil(center + support)) - 1, srcSize - 1);
        std::vector<double>& w = raw[i];
        double sum = 0;
        for (int s = first; s <= last && static_cast<int>(w.size()) < widest; ++s) {
            w.push_back(std::max(0.0, 1.0 - std::abs(s - center) / support));
            sum += w.back();
        }
        if (sum <= 0) { // degenerate: nearest pixel
            first = std::clamp(static_cast<int>(std::lround(center)), 0, srcSize - 1);
            w.assign(1, 1.0);
            sum = 1;
        }
        for (double& x : w)
            x /= sum;
        firsts[i] = first;
        maxTaps = std::max(maxTaps, static_cast<int>(w.size()));
    }
    // Every destination index gets the same number of taps (zero weights pad the short ones), so
    // the inner loops have a fixed length.
    maxTaps = std::min(maxTaps, srcSize);
    Taps taps;
    taps.maxTaps = maxTaps;
    taps.start.resize(dstSize);
    taps.count.assign(dstSize, maxTaps);
    taps.weights.assign(static_cast<size_t>(dstSize) * maxTaps, 0);
    for (int i = 0; i < dstSize; ++i) {
        const int start = std::clamp(firsts[i], 0, srcSize - maxTaps);
        const int offset = firsts[i] - start;
        taps.start[i] = start;
        int* w = taps.weights.data() + static_cast<size_t>(i) * maxTaps;
        int total = 0;
        int largest = offset;
        for (size_t k = 0; k < raw[i].size(); ++k) {
            const int fixed = static_cast<int>(std::lround(raw[i][k] * 16384));
            w[offset + k] = fixed;
            total += fixed;
            if (fixed > w[largest])
                largest = offset + static_cast<int>(k);
        }
        w[largest] += 16384 - total; // exact unity
    }
    return taps;
}

// One row of one plane with a fixed number of taps, unrolled by the compiler.
template <int N> void horizontalRow(const unsigned char* row, uint16_t* out, int dstWidth, const Taps& h) {
    const int* w = h.weights.data();
    const int* start = h.start.data();
    for (int x = 0; x < dstWidth; ++x, w += N) {
        const unsigned char* p = row + start[x];
        int acc = 0;
        for (int k = 0; k < N; ++k)
            acc += w[k] * p[k];
        out[x] = static_cast<uint16_t>((acc + 32) >> 6); // 8 fractional bits
    }
}

Plane scalePlane(const Plane& src, int dstWidth, int dstHeight) {
    if (src.width == dstWidth && src.height == dstHeight)
        return src;
    const int ch = src.channels;
    const Taps h = makeTaps(src.width, dstWidth);
    const Taps v = makeTaps(src.height, dstHeight);
    // Horizontal pass into 16-bit intermediates, then the vertical pass.
    std::vector<uint16_t> mid(static_cast<size_t>(dstWidth) * ch * src.height);
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* row = src.data.data() + static_cast<size_t>(y) * src.width * ch;
        uint16_t* out = mid.data() + static_cast<size_t>(y) * dstWidth * ch;
        if (ch == 1) { // the Y, Cb and Cr planes: the common case
            switch (h.maxTaps) {
            case 2:
                horizontalRow<2>(row, out, dstWidth, h);
                continue;
            case 3:
                horizontalRow<3>(row, out, dstWidth, h);
                continue;
            case 4:
                horizontalRow<4>(row, out, dstWidth, h);
                continue;
            case 5:
                horizontalRow<5>(row, out, dstWidth, h);
                continue;
            default:
                break;
            }
        }
        for (int x = 0; x < dstWidth; ++x) {
            const int* w = h.weights.data() + static_cast<size_t>(x) * h.maxTaps;
            const unsigned char* p = row + static_cast<size_t>(h.start[x]) * ch;
            for (int c = 0; c < ch; ++c) {
                int acc = 0;
                for (int k = 0; k < h.count[x]; ++k)
                    acc += w[k] * p[k * ch + c];
                out[x * ch + c] = static_cast<uint16_t>((acc + 32) >> 6); // 8 fractional bits
            }
        }
    }
    Plane dst;
    dst.width = dstWidth;
    dst.height = dstHeight;
    dst.channels = ch;
    dst.data.resize(static_cast<size_t>(dstWidth) * dstHeight * ch);
    const int rowLength = dstWidth * ch;
    std::vector<int> acc(rowLength);
    for (int y = 0; y < dstHeight; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const int* w = v.weights.data() + static_cast<size_t>(y) * v.maxTaps;
        for (int k = 0; k < v.count[y]; ++k) {
            const uint16_t* in = mid.data() + static_cast<size_t>(v.start[y] + k) * rowLength;
            const int weight = w[k];
            for (int i = 0; i < rowLength; ++i)
                acc[i] += weight * in[i];
        }
        unsigned char* out = dst.data.data() + static_cast<size_t>(y) * rowLength;
        for (int i = 0; i < rowLength; ++i)
            out[i] = static_cast<unsigned char>(std::clamp((acc[i] + (1 << 21)) >> 22, 0, 255));
    }
    return dst;
}

Image scaleImage(const Image& src, int width) {
    if (width >= src.width)
        return src;
    const int height =
        std::max(1, static_cast<int>(std::lround(static_cast<double>(src.height) * width / src.width)));
    Image dst;
    dst.width = width;
    dst.height = height;
    dst.subsamp = src.subsamp;
    dst.yuv = src.yuv;
    for (size_t c = 0; c < src.planes.size(); ++c) {
        const int id = static_cast<int>(c);
        const int pw = src.yuv ? tjPlaneWidth(id, width, src.subsamp) : width;
        const int ph = src.yuv ? tjPlaneHeight(id, height, src.subsamp) : height;
        dst.planes.push_back(scalePlane(src.planes[c], pw, ph));
    }
    return dst;
}

QByteArray encode(const Image& image, int quality) {
    TjHandle tj(tjInitCompress());
    if (!tj.handle)
        return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = -1;
    if (image.yuv) {
        const unsigned char* planes[3] = {};
        int strides[3] = {};
        for (size_t c = 0; c < image.planes.size(); ++c) {
            planes[c] = image.planes[c].data.data();
            strides[c] = image.planes[c].width;
        }
        rc = tjCompressFromYUVPlanes(tj.handle, planes, image.width, strides, image.height, image.subsamp,
                                     &out, &size, quality, 0);
    } else {
        rc = tjCompress2(tj.handle, image.planes[0].data.data(), image.width, image.width * 3, image.height,
                         TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    }
    QByteArray bytes;
    if (rc == 0 && out)
        bytes = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
    if (out)
        tjFree(out);
    return bytes;
}

} // namespace

QList<int> JpegCompress::widthLadder(int width) {
    QList<int> widths{width};
    if (width <= minWidth)
        return widths;
    while (true) {
        const int next = static_cast<int>(std::lround(widths.back() * widthFactor));
        if (next < minWidth) {
            if (widths.back() > minWidth)
                widths.append(minWidth);
            return widths;
        }
        widths.append(next);
    }
}

// Narrower first, lower quality second: every width at quality 82, then every width at 68, and
// so on. Camera frames carry sensor noise, and scaling down averages it away, so one width step
// (0.72 of the pixels) roughly halves the encoded size of such a frame, while a quality step
// saves less and less the lower it goes (82 -> 68 about 45 %, 54 -> 42 about 20 %). Each width
// step also makes the following encodes cheaper. Typical 1080p frames fit after three encodes
// (1387 pixels at quality 82) and 720p frames after two, where trying the qualities first needs
// five and three, and gives a blockier picture at the same size.
QList<JpegCompress::Attempt> JpegCompress::attemptOrder(int width) {
    QList<Attempt> order;
    const QList<int> widths = widthLadder(width);
    for (int q : qualities)
        for (int w : widths)
            order.append({w, q});
    return order;
}

JpegCompress::Outcome JpegCompress::compress(const QByteArray& bytes, qsizetype byteLimit,
                                             const std::optional<Hint>& hint) {
    Outcome outcome;
    outcome.bytes = bytes;
    if (bytes.size() <= byteLimit)
        return outcome;
    const std::optional<Image> image = decode(bytes);
    if (!image)
        return outcome;
    const QList<Attempt> order = attemptOrder(image->width);
    qsizetype start = 0;
    if (hint && hint->sourceWidth == image->width)
        start = std::max<qsizetype>(0, order.indexOf(hint->start));
    // Scaled images are kept for the next quality round (rarely reached: most frames fit in the
    // first round).
    std::map<int, Image> scaled;
    const auto encodeStep = [&](qsizetype step) {
        const Attempt& attempt = order[step];
        auto it = scaled.find(attempt.width);
        if (it == scaled.end())
            it = scaled.emplace(attempt.width, scaleImage(*image, attempt.width)).first;
        ++outcome.encodes;
        return encode(it->second, attempt.quality);
    };
    const auto fits = [&](const QByteArray& encoded) {
        return !encoded.isEmpty() && encoded.size() <= byteLimit;
    };
    for (qsizetype step = start; step < order.size(); ++step) {
        QByteArray encoded = encodeStep(step);
        if (!fits(encoded))
            continue;
        // Started lower than the top and far under the limit: the frame got simpler, try the
        // steps above while they fit.
        while (step == start && start > 0 && encoded.size() < byteLimit * stepUpBelow) {
            QByteArray above = encodeStep(start - 1);
            if (!fits(above))
                break;
            encoded = std::move(above);
            step = --start;
        }
        outcome.bytes = std::move(encoded);
        outcome.chosen = order[step];
        outcome.next = Hint{image->width, order[step]};
        return outcome;
    }
    const int width = std::min(image->width, minWidth);
    QByteArray encoded = encode(scaleImage(*image, width), fallbackQuality);
    ++outcome.encodes;
    outcome.next = Hint{image->width, order.back()};
    if (!encoded.isEmpty()) {
        outcome.bytes = std::move(encoded);
        outcome.chosen = {width, fallbackQuality};
        outcome.fallback = true;
    }
    return outcome;
}

QList<std::pair<JpegCompress::Attempt, qsizetype>> JpegCompress::sizeGrid(const QByteArray& bytes) {
    QList<std::pair<Attempt, qsizetype>> grid;
    const std::optional<Image> image = decode(bytes);
    if (!image)
        return grid;
    for (int w : widthLadder(image->width)) {
        const Image scaled = scaleImage(*image, w);
        for (int q : qualities)
            grid.append({Attempt{w, q}, encode(scaled, q).size()});
    }
    return grid;
}

QCoro::Task<QByteArray> JpegCompress::forUpload(QByteArray bytes) {
    if (bytes.size() <= limit)
        co_return bytes;
    // The future is a named local: temporaries inside a co_await expression are not safe with
    // this compiler.
    QFuture<Outcome> work = QtConcurrent::run(&JpegCompress::compress, bytes, limit, std::optional<Hint>());
    const Outcome outcome = co_await work;
    co_return outcome.bytes;
}

QCoro::Task<JpegCompress::Outcome> JpegCompress::forUpload(QByteArray bytes, std::optional<Hint> hint) {
    if (bytes.size() <= limit) {
        Outcome unchanged;
        unchanged.bytes = bytes;
        co_return unchanged;
    }
    QFuture<Outcome> work = QtConcurrent::run(&JpegCompress::compress, bytes, limit, hint);
    Outcome outcome = co_await work;
    co_return outcome;
}
