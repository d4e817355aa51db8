/*
 * Tests GcodeInfo in four ways. It samples a G-code file by its first and last 64 KiB, and parses
 * the slicer's filament-length comments from that text. It reads a file as a task through
 * fromFile, and scales the total filament by print progress. Files go into a QTemporaryDir that
 * lasts only for the test, and fromFile tasks are driven to completion with runTask.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "printers/gcode_info.h"
#include "support/coro_test.h"

namespace {

// Writes the bytes to a file in the temporary directory and returns its path. A failed open is
// only a non-fatal expectation, so the test carries on and the later read shows the failure.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// Bytes whose value at each position is recognisable: 'a' + position % 26.
QByteArray pattern(qsizetype size) {
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char('a' + i % 26);
    return b;
}

// Each case gives a file size and the offset where the tail sample starts. Files of at most 65536
// bytes come back whole. Larger ones come back as the first 65536 bytes, a newline, then the last
// 65536 bytes. For 200000 bytes the tail starts at 134464, so bytes 65536 to 134463 are never
// read. For 65537 bytes the tail starts at 1, so head and tail overlap in all but one byte.
TEST(GcodeInfoTest, ReadsTheFirstAndLastSixtyFourKibibytes) {
    QTemporaryDir dir;
    struct Case {
        qsizetype size;
        qsizetype tailFrom; // -1: read whole
    };
    const Case cases[] = {{0, -1},        {100, -1},       {65536, -1},
                          {65537, 65536}, {131072, 65536}, {200000, 200000 - 65536}};
    for (const auto& c : cases) {
        // Each byte holds a letter set by its position, so a sample taken from the wrong offset
        // compares unequal.
        const QByteArray bytes = pattern(c.size);
        const QString path = writeFile(dir, QStringLiteral("f%1.gcode").arg(c.size), bytes);
        qint64 size = -1;
        const auto text = GcodeInfo::sampleText(path, &size);
        ASSERT_TRUE(text) << c.size;
        EXPECT_EQ(size, c.size);
        const QString expected = c.tailFrom < 0 ? QString::fromLatin1(bytes)
                                                : QString::fromLatin1(bytes.left(65536)) + "\n" +
                                                      QString::fromLatin1(bytes.mid(c.tailFrom));
        EXPECT_EQ(*text, expected) << c.size;
    }
}

TEST(GcodeInfoTest, FilamentLengthFromSlicerComments) {
    struct Case {
        const char* text;
        std::optional<int> mm;
    };
    const Case cases[] = {
        {"; filament used [mm] = 1234.6\n", 1235},
        {"; Filament Used [MM]=12\n", 12},
        {"; filament used: 2.5m\n", 2500},
        {"; filament used [mm] = 0\n; filament used: 1.25m\n", 1250},
        {"; filament used [mm] = 1.2.3\n; filament used: 3m\n", 3000},
        {"; filament used: 2.5mm\n", std::nullopt},
        {"; filament used [cm3] = 10\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The second argument comes back unchanged as fileSize, whether or not a length was found.
        const GcodeInfo info = GcodeInfo::parse(QString::fromUtf8(c.text), 42);
        EXPECT_EQ(info.filamentMm, c.mm) << c.text;
        EXPECT_EQ(info.fileSize, 42);
    }
}

TEST(GcodeInfoTest, FromFileFindsTheSummaryAtEitherEndAndNeverFails) {
    QTemporaryDir dir;
    // A single long comment line of semicolons, whose first byte becomes a newline so it starts on
    // its own line after G28.
    QByteArray middle(300000, ';');
    middle.replace(0, 1, "\n");
    const QString atEnd = writeFile(
        dir, "end.gcode", "G28\n" + middle + "\n; filament used [mm] = 800.4\n; filament used: 9m\n");
    // The summary lies past 300000 bytes of filler, so only the tail sample can see it. There the
    // [mm] line wins over the metres line after it: 800.4 rounds to 800.
    const GcodeInfo end = runTask(GcodeInfo::fromFile(atEnd));
    EXPECT_EQ(end.filamentMm, 800);
    EXPECT_EQ(end.fileSize, QFileInfo(atEnd).size());

    const QString buried = writeFile(
        dir, "mid.gcode", QByteArray(100000, 'x') + "\n; filament used [mm] = 5\n" + QByteArray(100000, 'x'));
    // The summary sits 100000 bytes from each end, beyond both 64 KiB samples, so no length is
    // found.
    EXPECT_EQ(runTask(GcodeInfo::fromFile(buried)).filamentMm, std::nullopt);

    // A missing file gives a default-constructed GcodeInfo rather than an error.
    EXPECT_EQ(runTask(GcodeInfo::fromFile(dir.filePath("missing.gcode"))), GcodeInfo());
}

// The total is multiplied by progress after progress is clamped to 0..1, then rounded. So 0.2505 ×
// 1000 = 250.5 gives 251, −1 gives 0 and 3 gives the full 1000. Missing progress, or no known
// total, gives nothing.
TEST(GcodeInfoTest, FilamentUsedFollowsProgress) {
    GcodeInfo info;
    info.filamentMm = 1000;
    EXPECT_EQ(info.filamentUsedMm(std::nullopt), std::nullopt);
    EXPECT_EQ(info.filamentUsedMm(0.2505), 251);
    EXPECT_EQ(info.filamentUsedMm(-1.0), 0);
    EXPECT_EQ(info.filamentUsedMm(3.0), 1000);
    EXPECT_EQ(GcodeInfo().filamentUsedMm(0.5), std::nullopt);
}

} // namespace
