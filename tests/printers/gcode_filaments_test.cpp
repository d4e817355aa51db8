/*
 * Tests for GcodeFilaments, which pulls from G-code the tools a job uses and the per-filament
 * colours and materials. parseLines reads T words from the code part of lines, the
 * filament_colour/filament_color and filament_type comment lists, and the nonzero "filament used"
 * entries. When nothing names a tool it defaults to tool 0. fromFile must give the same result
 * when it reads the file in blocks, and must throw RorediError when the file cannot be read.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/roredi_error.h"
#include "printers/gcode_filaments.h"
#include "support/coro_test.h"

namespace {

QStringList lines(const char* text) {
    return QString::fromUtf8(text).split(QLatin1Char('\n'));
}

TEST(GcodeFilamentsTest, ToolsColoursAndMaterialsFromLines) {
    struct Case {
        const char* text;
        QList<int> tools;
        QMap<int, QString> colors;
        QMap<int, QString> materials;
    };
    // "T3*45" counts because the checksum star ends the tool word. "#0000FFCC" loses its alpha,
    // and "#123" is dropped without moving the later indices.
    const Case cases[] = {
        {"G28\nT1\nG1 X1\nT3*45\n; filament_colour = #ff0000;#00FF00;#0000FFCC;#123\n",
         {1, 3},
         {{0, "#FF0000"}, {1, "#00FF00"}, {2, "#0000FF"}},
         {}},
        {"G28\nG1 X10 Y10\n; just a comment\n", {0}, {}, {}},
        {"T16\nT99\nt2\n", {2}, {}, {}},
        // tool words only in the code part, after white space, ending at white space, ";" or "*"
        {"G1 T4 X1\nM104 T5;set\nG1 XT6\n; T7\nT8X\nT\nT09\n", {4, 5, 9}, {}, {}},
        {"; filament used [mm] = 0, 12.5 ,abc, 3\n", {1, 3}, {}, {}},
        {"T0\n; filament used [mm] = 0,0,7\n", {0, 2}, {}, {}},
        {";filament_type = PLA;\"PETG\";;PLA Basic\n", {0}, {}, {{0, "PLA"}, {1, "PETG"}, {3, "PLA Basic"}}},
        {"; filament_color = \"#AbCdEf\", zz\n; filament_colour = ,#010203\n",
         {0},
         {{0, "#ABCDEF"}, {1, "#010203"}},
         {}},
        // other keys and keys with different spelling are ignored
        {"; filament_settings_id = \"PLA\"\n; Filament_type = ABS\n; filament_type: ASA\n", {0}, {}, {}},
        // a lone carriage return ends a line as well
        {"G1 X0 ; comment\rT2\r\n", {2}, {}, {}},
    };
    for (const auto& c : cases) {
        const GcodeFilaments f = GcodeFilaments::parseLines(lines(c.text));
        EXPECT_EQ(f.tools, c.tools) << c.text;
        EXPECT_EQ(f.colors, c.colors) << c.text;
        EXPECT_EQ(f.materials, c.materials) << c.text;
    }
}

// Only the first 16 items of a list are kept. The second line overwrites index 1 with X but leaves
// index 0 alone because its empty item is skipped.
TEST(GcodeFilamentsTest, AtMostSixteenListItemsAndLaterLinesOverwrite) {
    QString many = QStringLiteral("; filament_type = ");
    for (int i = 0; i < 20; ++i)
        many += QStringLiteral("M%1;").arg(i);
    const GcodeFilaments f =
        GcodeFilaments::parseLines({many, QStringLiteral("; filament_type = ;X"),
                                    QStringLiteral("; filament used [mm] = ") + QString("1,").repeated(20)});
    EXPECT_EQ(f.materials.size(), 16);
    EXPECT_EQ(f.materials.value(0), "M0");
    EXPECT_EQ(f.materials.value(1), "X");
    EXPECT_EQ(f.materials.value(15), "M15");
    EXPECT_EQ(f.tools.size(), 16);
}

TEST(GcodeFilamentsTest, FromFileMatchesParseLinesAcrossBlockBoundaries) {
    QTemporaryDir dir;
    const QString path = dir.filePath("big.gcode");
    QByteArray text;
    QByteArray line = "G1 X12.345 Y67.890 E0.12345 ; move\n";
    // Tool changes land on and around the reader's 1 MiB block boundaries, with "\r\n" breaks.
    while (text.size() < (3 << 20) + 100) {
        text += line;
        const qsizetype offset = text.size() % (1 << 20);
        if (offset > (1 << 20) - 40)
            text += "T" + QByteArray::number(text.size() % 7 + 1) + "\r\n";
    }
    // The last line "T9" has no newline, so the final partial block must still be parsed.
    text += "; filament_colour = #112233;#445566\n; filament_type = PLA;PETG\nT9";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();

    const GcodeFilaments fromFile = runTask(GcodeFilaments::fromFile(path));
    const GcodeFilaments fromLines = GcodeFilaments::parseLines(QString::fromUtf8(text).split('\n'));
    EXPECT_EQ(fromFile, fromLines);
    EXPECT_TRUE(fromFile.tools.contains(9));
    EXPECT_GE(fromFile.tools.size(), 3);
    EXPECT_EQ(fromFile.colors.value(1), "#445566");
    EXPECT_EQ(fromFile.materials.value(1), "PETG");
}

TEST(GcodeFilamentsTest, FromFileRaisesWhenTheFileCannotBeRead) {
    QTemporaryDir dir;
    EXPECT_THROW(runTask(GcodeFilaments::fromFile(dir.filePath("missing.gcode"))), RorediError);
}

} // namespace
