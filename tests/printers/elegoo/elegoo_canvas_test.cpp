/*
 * Tests two Elegoo parsers without a network. ElegooCanvas::fromResult turns a canvas_info reply
 * into the trays of the connected unit. ElegooJpegSplitter cuts a byte stream into JPEG frames
 * from start marker to end marker. The splitter keeps its state between feed calls, so the tests
 * pass the same splitter a series of chunks through the split helper and compare the frames it
 * emits.
 */
#include <gtest/gtest.h>

#include "printers/elegoo/elegoo_canvas.h"
#include "printers/elegoo/elegoo_jpeg_splitter.h"

TEST(ElegooCanvasTest, ReadsTheConnectedUnitsTrays) {
    // A reply with no canvas_info gives no canvas at all, not an empty one.
    EXPECT_FALSE(ElegooCanvas::fromResult(Json::parse(R"({"error_code": 0})")).has_value());
    // A "connected" of 0 counts as not connected, and that unit's tray_list is ignored, so trays
    // stays empty although one tray is listed.
    const auto none = ElegooCanvas::fromResult(Json::parse(
        R"({"canvas_info": {"canvas_list": [{"connected": 0, "tray_list": [{"tray_id": 0, "status": 1}]}]}})"));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->connected);
    EXPECT_TRUE(none->trays.isEmpty());

    // Only the second unit is connected, so its trays are the ones read.
    const auto canvas = ElegooCanvas::fromResult(Json::parse(R"({"canvas_info": {"canvas_list": [
        {"connected": false},
        {"connected": true, "tray_list": [
            {"tray_id": "2", "status": 1, "filament_type": " PETG ", "filament_color": "0x00ff7fff"},
            {"tray_id": 0, "status": "2", "filament_type": "PLA", "filament_color": "#ff0000"},
            {"tray_id": 4, "status": 1, "filament_type": "PLA"},
            {"tray_id": 1, "filament_type": "PLA"},
            {"tray_id": 3, "status": 0, "filament_type": "", "filament_color": "blue"}]}]}})"));
    ASSERT_TRUE(canvas.has_value());
    EXPECT_TRUE(canvas->connected);
    QStringList shown;
    for (const FilamentSlot& slot : canvas->trays)
        shown << QStringLiteral("%1 %2 %3 %4")
                     .arg(slot.trayId)
                     .arg(slot.loaded)
                     .arg(slot.trayType.value_or(QStringLiteral("-")),
                          slot.color.value_or(QStringLiteral("-")));
    // Trace: the trays come out ordered by tray id (0, 2, 3) whatever their input order. The
    // string id "2" and the string status "2" are read as numbers. " PETG " is trimmed. Colours
    // become uppercase "#RRGGBB", and "0x00ff7fff" keeps the six hex digits after "0x". Tray 3 has
    // status 0 and reads as not loaded, with "-" for its empty type and for "blue". Trays 4 and 1
    // do not appear.
    EXPECT_EQ(shown, QStringList({"0 1 PLA #FF0000", "2 1 PETG #00FF7F", "3 0 - -"}));
}

namespace {

// Feeds every chunk to the one splitter in turn and collects frames in the order the callback
// fires, so a marker cut across two chunks must still be recognised.
QList<QByteArray> split(ElegooJpegSplitter& splitter, const QList<QByteArray>& chunks) {
    QList<QByteArray> frames;
    for (const QByteArray& chunk : chunks)
        splitter.feed(chunk, [&](const QByteArray& f) { frames << f; });
    return frames;
}

} // namespace

TEST(ElegooJpegSplitterTest, CutsFramesByMarkersAcrossChunks) {
    ElegooJpegSplitter splitter;
    const QByteArray a = QByteArray::fromHex("ffd80102ffd9");
    // Frame b holds 0xFF bytes that do not end it (ff 00, then ff ff) before its closing ff d9.
    const QByteArray b = QByteArray::fromHex("ffd8ff00ffffd9");
    // Markers split between reads, multipart headers (with stray 0xFF bytes) in between.
    const QList<QByteArray> frames =
        split(splitter, {QByteArray("--frame\r\n\xff\x01", 10) + a.left(1), a.mid(1, 4),
                         a.mid(5) + "\r\n--frame\r\n" + b.left(5), b.mid(5)});
    // Chunk trace: "\xff\x01" in the header is a stray 0xFF and starts nothing. a's ff|d8 start
    // marker is cut between chunks one and two, and its ff|d9 end marker between chunks two and
    // three. b.left(5) ends on an ff whose d9 comes with the last chunk.
    EXPECT_EQ(frames, QList<QByteArray>({a, b}));
}

TEST(ElegooJpegSplitterTest, DropsAnOversizedFrameAndResynchronises) {
    // 64 is the byte limit for one frame.
    ElegooJpegSplitter splitter(64);
    const QByteArray huge = QByteArray::fromHex("ffd8") + QByteArray(100, 'x');
    const QByteArray good = QByteArray::fromHex("ffd80304ffd9");
    // "huge" opens with ff d8 but never closes, and grows to 102 bytes. Once past 64 bytes it is
    // discarded, and the 50 'x' bytes that follow yield nothing. The splitter then picks up again
    // at good's ff d8.
    const QList<QByteArray> frames = split(splitter, {huge.left(50), huge.mid(50), good});
    EXPECT_EQ(frames, QList<QByteArray>({good}));
    EXPECT_EQ(splitter.droppedFrames(), 1);
}
