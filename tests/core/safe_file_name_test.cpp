#include <gtest/gtest.h>

#include "core/safe_file_name.h"

namespace {

TEST(SafeFileNameTest, KeepsOnlyTheBaseNameAndSafeCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"benchy.gcode", "benchy.gcode"},
        {"my model (v2).gcode", "my_model__v2_.gcode"},
        {".gcode", "print.gcode"},
        {"..", "print.."},
        {"dir/sub/part.gcode", "part.gcode"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\evil.gcode", "evil.gcode"},
        {"dir/", ""},
        {"a+b-c_d.GCODE", "a+b-c_d.GCODE"},
        {"caf\xC3\xA9 pla;rm -rf.gcode", "caf__pla_rm_-rf.gcode"},
        {"x\ny.gcode", "x_y.gcode"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(safeFileName(QString::fromUtf8(input)), QString::fromUtf8(expected)) << input;
}

} // namespace
