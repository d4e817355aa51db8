/*
 * Tests JpegCompress, which brings a JPEG over a byte limit under it by re-encoding at width and
 * quality combinations tried in a fixed order. The input frames are noise over a gradient from a
 * seeded generator, so each call builds identical pixels. The tests cover the width ladder and
 * attempt order, pass-through of small or undecodable bytes, and that large frames fit at 320 px
 * or wider with their aspect ratio. They also check that the first fitting attempt (read from
 * sizeGrid) is the one chosen. Further cases cover ffmpeg chroma layouts, damaged frames, the
 * fallback, the coroutine wrapper and how a feed's Hint starts the next frame.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ostrel/jpeg_compress.h"
#include "support/coro_test.h"

namespace {

// Colour noise over a gradient: compresses badly, like a dark camera frame.
QImage noisyImage(int width, int height, bool gray = false) {
    QImage image(width, height, gray ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    // A fixed seed makes every image of the same size identical, so separately built inputs
    // compare equal.
    QRandomGenerator random(42);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A horizontal ramp from 0 up to 254; at width 1280, x = 640 gives 127.
            const int base = (x * 255) / width;
            const int n = static_cast<int>(random.bounded(120));
            // The modulo wraps each channel into 0..255; base + 2n can reach 254 + 238 = 492.
            image.setPixelColor(x, y, QColor((base + n) % 256, (y + n) % 256, (base + 2 * n) % 256));
        }
    return image;
}

QByteArray toJpeg(const QImage& image, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Quality 95 on noise gives the large inputs the later tests require.
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

TEST(JpegCompressTest, WidthLadderShrinksByFifteenPercentAndStopsAt320) {
    // Each step is 85% of the one before, rounded (1002 × 0.85 = 851.7 → 852). Once that would
    // fall under 320 the ladder ends with 320 itself, and a width at or under 320 is its only
    // step, so narrow frames are never enlarged.
    EXPECT_EQ(JpegCompress::widthLadder(1920),
              (QList<int>{1920, 1632, 1387, 1179, 1002, 852, 724, 615, 523, 445, 378, 321, 320}));
    EXPECT_EQ(JpegCompress::widthLadder(400), (QList<int>{400, 340, 320}));
    EXPECT_EQ(JpegCompress::widthLadder(376), (QList<int>{376, 320}));
    EXPECT_EQ(JpegCompress::widthLadder(320), (QList<int>{320}));
    EXPECT_EQ(JpegCompress::widthLadder(200), (QList<int>{200}));
}

TEST(JpegCompressTest, OrderStartsAtFullWidthQuality82AndCoversEveryCombinationOnce) {
    // The order pairs every ladder width with five qualities; the pairwise loop below checks that
    // none repeats.
    const QList<JpegCompress::Attempt> order = JpegCompress::attemptOrder(1280);
    ASSERT_FALSE(order.isEmpty());
    EXPECT_EQ(order.front(), (JpegCompress::Attempt{1280, 82}));
    EXPECT_EQ(order.size(), JpegCompress::widthLadder(1280).size() * 5);
    for (qsizetype i = 0; i < order.size(); ++i)
        for (qsizetype j = i + 1; j < order.size(); ++j)
            EXPECT_FALSE(order[i] == order[j]);
}

TEST(JpegCompressTest, SmallFramesAndUndecodableBytesComeBackUnchanged) {
    const QByteArray small = toJpeg(noisyImage(160, 120), 90);
    ASSERT_LE(small.size(), JpegCompress::limit);
    EXPECT_EQ(JpegCompress::compress(small).bytes, small);
    // Zero encodes means an input already under the limit is handed back without decoding or
    // re-encoding.
    EXPECT_EQ(JpegCompress::compress(small).encodes, 0);

    // Bytes that are not a JPEG at all also come back as given, with no encode.
    const QByteArray garbage(200000, 'g');
    const auto outcome = JpegCompress::compress(garbage);
    EXPECT_EQ(outcome.bytes, garbage);
    EXPECT_EQ(outcome.encodes, 0);
}

struct FrameCase {
    const char* name;
    QImage image;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class JpegCompressFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(JpegCompressFrameTest, LargeFrameFitsTheLimitAtLeast320WideWithItsAspectRatio) {
    const QImage& source = GetParam().image;
    const QByteArray input = toJpeg(source, 95);
    // Precondition: the input must be over the limit, otherwise compress would return it
    // untouched.
    ASSERT_GT(input.size(), JpegCompress::limit);
    const JpegCompress::Outcome outcome = JpegCompress::compress(input);
    EXPECT_LE(outcome.bytes.size(), JpegCompress::limit);
    // No fallback means a step on the ladder fitted.
    EXPECT_FALSE(outcome.fallback);
    EXPECT_GE(outcome.encodes, 1);
    const QImage decoded = QImage::fromData(outcome.bytes, "JPEG");
    ASSERT_FALSE(decoded.isNull());
    EXPECT_GE(decoded.width(), 320);
    EXPECT_LE(decoded.width(), source.width());
    EXPECT_EQ(decoded.width(), outcome.chosen.width);
    // The height follows the width to within 0.01 of the source's aspect ratio.
    EXPECT_NEAR(static_cast<double>(decoded.height()) / decoded.width(),
                static_cast<double>(source.height()) / source.width(), 0.01);
    // The picture survives: the mean brightness stays close to the source's.
    const auto mean = [](const QImage& image) {
        // Shrinking to 32×18 gray averages away noise and JPEG artefacts, so a tolerance of 6 on
        // the 0..255 scale compares only overall brightness.
        const QImage small = image.scaled(32, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_Grayscale8);
        double sum = 0;
        for (int y = 0; y < small.height(); ++y)
            for (int x = 0; x < small.width(); ++x)
                sum += qGray(small.pixel(x, y));
        return sum / (small.width() * small.height());
    };
    EXPECT_NEAR(mean(decoded), mean(source), 6.0);

    // The first fitting combination in the order is the one returned.
    const auto grid = JpegCompress::sizeGrid(input);
    for (const JpegCompress::Attempt& attempt : JpegCompress::attemptOrder(source.width())) {
        const auto it =
            std::find_if(grid.begin(), grid.end(), [&](const auto& e) { return e.first == attempt; });
        // Every attempt in the order must have a grid entry.
        ASSERT_NE(it, grid.end());
        if (it->second <= JpegCompress::limit) {
            EXPECT_EQ(attempt, outcome.chosen);
            break;
        }
    }
}

// The third argument names each instance after its case, e.g.
// Frames/JpegCompressFrameTest.…/portrait.
INSTANTIATE_TEST_SUITE_P(Frames, JpegCompressFrameTest,
                         testing::Values(FrameCase{"colour_720p", noisyImage(1280, 720)},
                                         FrameCase{"gray_720p", noisyImage(1280, 720, true)},
                                         FrameCase{"portrait", noisyImage(600, 1000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames with other chroma layouts (4:2:2, 4:4:4) keep their layout through the scaling.
TEST(JpegCompressTest, ChromaLayoutsFromFfmpegAreHandled) {
    QTemporaryDir dir;
    for (const QString& format : {QStringLiteral("yuvj422p"), QStringLiteral("yuvj444p")}) {
        const QString out = dir.filePath(format + QStringLiteral(".jpg"));
        QProcess ffmpeg;
        // Needs ffmpeg on PATH: one 1280×720 test pattern with temporal noise, at a high quality
        // setting so the file is over the limit, in the given pixel format.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("testsrc2=size=1280x720"), QStringLiteral("-vf"),
                      QStringLiteral("noise=alls=20:allf=t"), QStringLiteral("-frames:v"),
                      QStringLiteral("1"), QStringLiteral("-pix_fmt"), format, QStringLiteral("-q:v"),
                      QStringLiteral("2"), out});
        ASSERT_TRUE(ffmpeg.waitForFinished(30000));
        ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().constData();
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray input = file.readAll();
        ASSERT_GT(input.size(), JpegCompress::limit) << format.toStdString();
        const auto outcome = JpegCompress::compress(input);
        EXPECT_LE(outcome.bytes.size(), JpegCompress::limit) << format.toStdString();
        const QImage decoded = QImage::fromData(outcome.bytes, "JPEG");
        ASSERT_FALSE(decoded.isNull()) << format.toStdString();
        // The height must follow the chosen width, e.g. width 1002 gives 720 × 1002 / 1280 = 563.6
        // → 564.
        EXPECT_EQ(decoded.height(), qRound(720.0 * decoded.width() / 1280)) << format.toStdString();
    }
}

// Camera frames often end early or carry stray bytes: libjpeg-turbo decodes them whole with a
// warning, and such a frame is shrunk like any other. Bytes that fail outright still come back.
TEST(JpegCompressTest, FramesThatDecodeWithAWarningAreShrunk) {
    const QByteArray whole = toJpeg(noisyImage(1280, 720), 95);
    ASSERT_GT(whole.size(), JpegCompress::limit);
    // The whole frame must end with the JPEG end-of-image marker for the damaged variants below to
    // mean anything.
    ASSERT_TRUE(whole.endsWith("\xff\xd9"));
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The three damages: end marker removed, a tenth of the file cut off, and four stray bytes
    // before the end marker.
    const std::vector<Case> cases{
        {"no end marker", whole.chopped(2)},
        {"cut inside the scan", whole.left(whole.size() * 9 / 10)},
        {"bytes before a marker", whole.left(whole.size() - 2) + QByteArray(4, '\x11') + "\xff\xd9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each damaged frame is still over the limit, so compress has to shrink it rather than
        // pass it through.
        ASSERT_GT(c.bytes.size(), JpegCompress::limit);
        const auto outcome = JpegCompress::compress(c.bytes);
        EXPECT_GT(outcome.encodes, 0);
        EXPECT_LE(outcome.bytes.size(), JpegCompress::limit);
        EXPECT_FALSE(QImage::fromData(outcome.bytes, "JPEG").isNull());
    }
}

TEST(JpegCompressTest, NothingFitsGivesThe320PixelQuality28Fallback) {
    const QByteArray input = toJpeg(noisyImage(1280, 720), 95);
    // A 3000-byte limit that no step meets: every attempt is encoded, plus one fallback encode at
    // 320 px, quality 28, giving 320×180 for a 16:9 frame.
    const auto outcome = JpegCompress::compress(input, 3000);
    EXPECT_TRUE(outcome.fallback);
    EXPECT_EQ(outcome.chosen, (JpegCompress::Attempt{320, 28}));
    EXPECT_EQ(outcome.encodes, JpegCompress::attemptOrder(1280).size() + 1);
    const QImage decoded = QImage::fromData(outcome.bytes, "JPEG");
    EXPECT_EQ(decoded.size(), QSize(320, 180));
}

TEST(JpegCompressTest, ForUploadGivesTheSameBytesAsTheSynchronousWork) {
    const QByteArray input = toJpeg(noisyImage(1280, 720), 95);
    // runTask drives the coroutine to completion; the result must be byte-identical to compress,
    // and a small frame still passes through unchanged.
    EXPECT_EQ(runTask(JpegCompress::forUpload(input)), JpegCompress::compress(input).bytes);
    const QByteArray small = toJpeg(noisyImage(100, 100), 50);
    EXPECT_EQ(runTask(JpegCompress::forUpload(small)), small);
}

// A feed's next frame starts where the last one fitted. The same frame again comes out the same
// with one encode, or two when the result leaves room and the step above is tried in vain.
TEST(JpegCompressFeedTest, ASimilarFrameStartsAtTheStepThatFittedLastTime) {
    const QByteArray input = toJpeg(noisyImage(1280, 720), 95);
    const auto cold = JpegCompress::compress(input);
    // With fewer than three cold encodes, a warm start could not show any saving.
    ASSERT_GE(cold.encodes, 3); // else the hint saves nothing to check
    ASSERT_TRUE(cold.next.has_value());
    // The hint records the frame's width (1280) with the attempt that fitted.
    EXPECT_EQ(*cold.next, (JpegCompress::Hint{1280, cold.chosen}));

    const auto warm = JpegCompress::compress(input, JpegCompress::limit, cold.next);
    EXPECT_EQ(warm.bytes, cold.bytes);
    EXPECT_EQ(warm.chosen, cold.chosen);
    const bool roomy = cold.bytes.size() < JpegCompress::limit * JpegCompress::stepUpBelow;
    EXPECT_EQ(warm.encodes, roomy ? 2 : 1);

    // A hint made for a frame of another width is no guide: the ladder starts at the top.
    const auto other = JpegCompress::compress(input, JpegCompress::limit,
                                              JpegCompress::Hint{1920, JpegCompress::Attempt{1387, 68}});
    EXPECT_EQ(other.bytes, cold.bytes);
    EXPECT_EQ(other.encodes, cold.encodes);
}

// A frame far under the limit at the hinted step climbs back up, one step at a time, while the
// step above fits and the result is still under the step-up share of the limit.
TEST(JpegCompressFeedTest, AFrameFarUnderTheLimitStepsBackUp) {
    const QByteArray input = toJpeg(noisyImage(1280, 720), 95);
    const QList<JpegCompress::Attempt> order = JpegCompress::attemptOrder(1280);
    const auto grid = JpegCompress::sizeGrid(input);
    const auto sizeOf = [&](const JpegCompress::Attempt& a) {
        return std::find_if(grid.begin(), grid.end(), [&](const auto& e) { return e.first == a; })->second;
    };
    // Starts the hint at the order's last attempt, the smallest, where the frame is far under the
    // limit.
    const qsizetype start = order.size() - 1;
    qsizetype expected = start;
    int expectedEncodes = 1;
    // Replays the climb: while the current result is under the step-up share, the step above costs
    // one more encode. A step that overflows the limit stops the climb; one that fits becomes
    // current.
    while (expected > 0 && sizeOf(order[expected]) < JpegCompress::limit * JpegCompress::stepUpBelow) {
        ++expectedEncodes;
        if (sizeOf(order[expected - 1]) > JpegCompress::limit)
            break;
        --expected;
    }
    // At least one step must be climbed, or the test would not exercise stepping up.
    ASSERT_LT(expected, start);

    const auto outcome =
        JpegCompress::compress(input, JpegCompress::limit, JpegCompress::Hint{1280, order[start]});
    EXPECT_EQ(outcome.chosen, order[expected]);
    EXPECT_EQ(outcome.encodes, expectedEncodes);
    EXPECT_LE(outcome.bytes.size(), JpegCompress::limit);
    EXPECT_EQ(outcome.next, (JpegCompress::Hint{1280, order[expected]}));
}

// After a frame that needed the fallback, the next one starts at the ladder's last step.
TEST(JpegCompressFeedTest, AfterTheFallbackTheNextFrameTriesTheLastStepFirst) {
    const QByteArray input = toJpeg(noisyImage(1280, 720), 95);
    // After the fallback, the next hint points at the order's last attempt, not at the fallback
    // itself.
    const auto first = JpegCompress::compress(input, 3000);
    ASSERT_TRUE(first.fallback);
    EXPECT_EQ(first.next, (JpegCompress::Hint{1280, JpegCompress::attemptOrder(1280).back()}));
    const auto second = JpegCompress::compress(input, 3000, first.next);
    EXPECT_TRUE(second.fallback);
    EXPECT_EQ(second.bytes, first.bytes);
    // Two encodes: the hinted last step fails again, then the fallback is encoded, giving the same
    // bytes as before.
    EXPECT_EQ(second.encodes, 2);
}

} // namespace
