/*
 * Tests MjpegStreamParser, which cuts JPEG frames out of an MJPEG byte stream fed in chunks of any
 * size. It finds frames by their start (FF D8) and end (FF D9) markers. The tests check that chunk
 * size never changes the frames found and that at most one leftover byte stays buffered. They also
 * check that long runs without markers, and frames above the size cap, are discarded without
 * stopping later frames.
 */
#include <gtest/gtest.h>

#include "printers/mjpeg_stream_parser.h"

namespace {

// Builds a fake JPEG: a start marker, fill bytes, then an end marker. The size must be at least 4
// or the marker writes overlap or run out of range.
QByteArray jpeg(int size, char fill) {
    QByteArray bytes(size, fill);
    bytes[0] = '\xff';
    bytes[1] = '\xd8';
    bytes[size - 2] = '\xff';
    bytes[size - 1] = '\xd9';
    return bytes;
}

// Feeds `stream` in pieces of `step` bytes and collects every frame.
QList<QByteArray> parse(MjpegStreamParser& parser, const QByteArray& stream, qsizetype step) {
    QList<QByteArray> frames;
    for (qsizetype at = 0; at < stream.size(); at += step)
        frames += parser.addChunk(stream.mid(at, step));
    return frames;
}

} // namespace

TEST(MjpegStreamParser, CutsFramesHoweverTheBytesArrive) {
    const QByteArray a = jpeg(100, 'a');
    const QByteArray b = jpeg(3000, 'b');
    const QByteArray c = jpeg(4, 'c'); // markers only
    // Garbage comes before the first frame, and a boundary line sits between frames. Two frames
    // follow back to back, then a lone trailing FF. That FF is the one byte the parser may keep,
    // since it could begin a marker.
    const QByteArray stream =
        QByteArray("garbage\xff") + a + "--boundary\r\n" + b + c + QByteArray("\xff", 1);
    // Steps of 99, 100 and 101 split the stream near the end of the 100-byte first frame. Step 1
    // splits every marker.
    for (const qsizetype step : {1, 2, 3, 99, 100, 101, 4096}) {
        SCOPED_TRACE(step);
        MjpegStreamParser parser;
        EXPECT_EQ(parse(parser, stream, step), (QList<QByteArray>{a, b, c}));
        EXPECT_LE(parser.buffered(), 1);
    }
}

TEST(MjpegStreamParser, ANineMegabyteRunWithoutMarkersIsDroppedAndParsingGoesOn) {
    MjpegStreamParser parser;
    // 9 MiB with no marker at all. The parser discards it rather than keeping it buffered.
    const QByteArray noise(9 * 1024 * 1024, 'x');
    EXPECT_TRUE(parser.addChunk(noise).isEmpty());
    EXPECT_LE(parser.buffered(), 1);
    const QByteArray next = jpeg(500, 'n');
    EXPECT_EQ(parser.addChunk(next), QList<QByteArray>{next});
}

TEST(MjpegStreamParser, AFrameLargerThanTheCapIsDroppedAndTheNextOneDelivered) {
    // The cap is 1000 bytes. The 5000-byte frame is dropped and counted as an overflow, and the
    // parser picks up again at the next start marker.
    MjpegStreamParser parser(1000);
    QByteArray huge = jpeg(5000, 'h');
    const QByteArray next = jpeg(300, 'n');
    QList<QByteArray> frames = parse(parser, huge + next, 512);
    EXPECT_EQ(frames, QList<QByteArray>{next});
    EXPECT_GE(parser.overflows(), 1);
    EXPECT_LE(parser.buffered(), 1000);
}
