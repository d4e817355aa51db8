/*
 * Tests how cloud jog requests (JSON with a command field) are turned into G-code text and handed
 * to a send function. applyOstrelJog receives a callable that returns a task for each text it
 * sends. The test collects the sent texts and compares them with the expected G-code. It also
 * checks the number formatting the jog code uses.
 */
#include <gtest/gtest.h>

#include "printers/ostrel_jog.h"
#include "support/coro_test.h"

namespace {

// Appends each G-code text it is given, in order, so a test can see exactly what was sent.
QCoro::Task<void> record(QStringList* sent, QString gcode) {
    sent->append(gcode);
    co_return;
}

TEST(OstrelJogTest, RequestsBecomeGcode) {
    // Jog and extrude moves are wrapped in relative mode (G91) and then absolute mode (G90).
    // Non-numeric values become 0.0, while numeric text such as "-0.5" or "1e3" is parsed. Home
    // axes are trimmed and reduced to their first letter, uppercased. Empty and null axes are
    // skipped, and missing or non-list axes mean X Y Z. The feedrate factor is multiplied by 100.
    // Unknown or missing commands send nothing.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"command":"jog","x":10})", "G91\nG0 X10.0 Y0.0 Z0.0 F6000\nG90\n"},
        {R"({"command":"jog","x":0.1,"y":-5,"z":"-0.5"})", "G91\nG0 X0.1 Y-5.0 Z-0.5 F6000\nG90\n"},
        {R"({"command":"jog","x":"abc","y":true,"z":null})", "G91\nG0 X0.0 Y0.0 Z0.0 F6000\nG90\n"},
        {R"({"command":"jog","x":0.000001,"y":"1e3"})", "G91\nG0 X0.000001 Y1000.0 Z0.0 F6000\nG90\n"},
        {R"({"command":"home","axes":["x"," y ",""]})", "G28 X Y\n"},
        {R"({"command":"home","axes":["zed",null,"\nM112"]})", "G28 Z M\n"},
        {R"({"command":"home"})", "G28 X Y Z\n"},
        {R"({"command":"home","axes":"xy"})", "G28 X Y Z\n"},
        {R"({"command":"feedrate","factor":1.234})", "M220 S123\n"},
        {R"({"command":"feedrate","factor":"1.5"})", "M220 S150\n"},
        {R"({"command":"feedrate"})", "M220 S0\n"},
        {R"({"command":"extrude","amount":5})", "G91\nG0 E5.0 F300\nG90\n"},
        {R"({"command":"extrude","amount":-2.25})", "G91\nG0 E-2.25 F300\nG90\n"},
        {R"({"command":"dance"})", ""},
        {R"({"x":1})", ""},
    };
    for (const auto& [request, gcode] : cases) {
        QStringList sent;
        runTask(
            applyOstrelJog([&sent](QString g) { return record(&sent, std::move(g)); }, Json::parse(request)));
        // Each request must produce exactly one send or none at all.
        EXPECT_EQ(sent, *gcode ? QStringList{QString::fromUtf8(gcode)} : QStringList()) << request;
    }
}

// Whole values gain ".0". Other values keep their digits as they are, and 0.000001 in the jog case
// is not written in exponent form.
TEST(OstrelJogTest, NumberTextKeepsOneDecimal) {
    EXPECT_EQ(jogNumberText(1), "1.0");
    EXPECT_EQ(jogNumberText(0.1), "0.1");
    EXPECT_EQ(jogNumberText(-5), "-5.0");
    EXPECT_EQ(jogNumberText(12.3456), "12.3456");
    EXPECT_EQ(jogNumberText(0), "0.0");
}

} // namespace
