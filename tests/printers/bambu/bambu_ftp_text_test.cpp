/*
 * Table-driven unit tests of text helpers used by the FTP code. They cover deriving the remote
 * name, recognising A1 models, condensing curl's output, reading the data port from a PASV reply,
 * and FtpReplyReader splitting a byte stream into replies. The parsers are also given invalid
 * input and must throw FtpFormatError with a message that starts with a fixed prefix. No network
 * or processes are involved.
 */
#include <gtest/gtest.h>

#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_ftps_native.h"
#include "printers/bambu/ftp_reply.h"

namespace {

TEST(BambuFtpRemoteName, DerivesOneSafeNameWithOneSuffix) {
    // The rules shown: the .gcode and .3mf suffixes are stripped case-insensitively and one .3mf
    // is added; blank names or a bare suffix become print.3mf; only the last path component is
    // kept; every unsafe character, each byte of ü included, turns into one underscore.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Benchy test.gcode.3mf", "Benchy_test.3mf"},
        {"a.GCODE.3MF.3mf", "a.3mf"},
        {"   ", "print.3mf"},
        {"", "print.3mf"},
        {".3mf", "print.3mf"},
        {"plate.gcode", "plate.3mf"},
        {"  cube.3mf  ", "cube.3mf"},
        {"Benchy_test.3mf", "Benchy_test.3mf"},
        {"a<b>c:d\"e|f?g*h.3mf", "a_b_c_d_e_f_g_h.3mf"},
        // CR/LF can never reach an FTP command line.
        {"x.3mf\r\nDELE important.3mf", "x.3mf__DELE_important.3mf"},
        // Only the last path component: no folder on the printer is addressed.
        {"../../etc/passwd", "passwd.3mf"},
        {"C:\\prints\\part.gcode.3mf", "part.3mf"},
        {"https://cdn.example/x/Würfel 2.3mf", "W_rfel_2.3mf"},
        {"folder/", "print.3mf"},
    };
    for (const auto& c : cases) {
        const QString derived = BambuFtpClient::deriveRemoteFilename(QString::fromUtf8(c.in));
        EXPECT_EQ(derived, QString::fromUtf8(c.out)) << c.in;
        // A derived name derives to itself: the MQTT name and the stored name agree.
        EXPECT_EQ(BambuFtpClient::deriveRemoteFilename(derived), derived) << c.in;
    }
}

TEST(BambuFtpModel, A1FamilyIsRecognisedWithOrWithoutTheMakeName) {
    const struct {
        std::optional<QString> model;
        bool a1;
    } cases[] = {
        {QStringLiteral("A1"), true},
        {QStringLiteral("A1 mini"), true},
        {QStringLiteral("Bambu Lab A1 Mini"), true},
        {QStringLiteral("bambu a1"), true},
        {QStringLiteral("P1S"), false},
        {QStringLiteral("X1 Carbon"), false},
        {QStringLiteral("Bambu Lab H2D"), false},
        {QStringLiteral(""), false},
        {std::nullopt, false},
    };
    // "a1" is matched case-insensitively with or without a make prefix; an empty or absent model
    // is not A1.
    for (const auto& c : cases)
        EXPECT_EQ(BambuFtpClient::isA1Model(c.model), c.a1)
            << c.model.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(BambuFtpCurlOutput, CondensesToTheLineWorthShowing) {
    // The rules shown: progress-meter lines joined by carriage returns are dropped and the last
    // "curl:" line wins; otherwise up to four non-empty trimmed lines are joined with " | ";
    // stdout is used when stderr is empty, and a fixed text when both are.
    const struct {
        const char* err;
        const char* out;
        const char* expected;
    } cases[] = {
        {"  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\r"
         "                                 Dload  Upload   Total   Spent    Left  Speed\r"
         "  0     0    0     0    0     0      0      0 --:--:-- --:--:-- --:--:--     0\r"
         "100  1024    0     0  100  1024      0   5000 --:--:-- --:--:-- --:--:--  5000\n"
         "curl: (67) Access denied: 530\n",
         "", "curl: (67) Access denied: 530"},
        {"curl: (7) first\ncurl: (28) second\n", "", "curl: (28) second"},
        {"", "", "no curl error output"},
        {"one\n\n two \nthree\nfour\nfive\n", "", "one | two | three | four"},
        {"", "only output\n", "only output"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BambuFtpClient::formatCurlError(QString::fromUtf8(c.err), QString::fromUtf8(c.out)),
                  QString::fromUtf8(c.expected))
            << c.err;
}

TEST(BambuFtpPasv, DataPortComesFromTheFifthAndSixthNumbers) {
    // The port is fifth × 256 + sixth: 195 × 256 + 80 = 50000, and 4 × 256 + 1 = 1025.
    EXPECT_EQ(BambuFtpsNative::parsePasvPort(QStringLiteral("227 Entering Passive Mode (10,0,0,5,195,80).")),
              50000);
    EXPECT_EQ(BambuFtpsNative::parsePasvPort(QStringLiteral("227 =127,0,0,1,4,1")), 1025);
    for (const char* bad :
         {"227 Entering Passive Mode", "227 (1,2,3,4,5)", "227 (1,2,3,4,0,0)", "227 (1,2,3,4,300,1)"}) {
        try {
            BambuFtpsNative::parsePasvPort(QString::fromLatin1(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const FtpFormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("bad PASV reply: ") + QString::fromLatin1(bad));
        }
    }
}

std::vector<FtpReply> readAll(FtpReplyReader& reader) {
    std::vector<FtpReply> out;
    // take() yields nothing once no complete reply is buffered.
    while (auto r = reader.take())
        out.push_back(*r);
    return out;
}

TEST(FtpReplyReader, ReadsCodesOnlyFromTheStartOfALine) {
    FtpReplyReader reader;
    // Split anywhere, CRLF or LF, a multi-line reply whose inner lines hold other codes.
    const QByteArray wire =
        "220 ready\r\n230-Welcome\r\n226 is not the end\r\n 230 nor this\r\n230 Login ok.\r\n"
        "213 5530\n150\r\n";
    // Feeding one byte at a time checks that partial lines are kept until their line end arrives.
    for (char c : wire)
        reader.feed(QByteArray(1, c));
    const std::vector<FtpReply> replies = readAll(reader);
    // The 230 reply runs until a line that starts with "230 "; inner lines, even ones holding
    // other codes, stay in its text; a bare LF ends a line, and "150" with no text is a reply.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].code, 220);
    EXPECT_EQ(replies[1].code, 230);
    EXPECT_EQ(replies[1].text,
              QStringLiteral("230-Welcome\n226 is not the end\n 230 nor this\n230 Login ok."));
    EXPECT_EQ(replies[2].code, 213);
    EXPECT_EQ(replies[2].text, QStringLiteral("213 5530"));
    EXPECT_EQ(replies[3].code, 150);
    // The final CRLF leaves nothing half-read.
    EXPECT_FALSE(reader.hasPartial());
}

TEST(FtpReplyReader, RefusesLinesThatAreNotReplies) {
    // Two digits, an empty line, words, four digits, a leading letter and a letter among the
    // digits are all refused, and feed itself throws.
    for (const char* bad : {"22\r\n", "\r\n", "abc def\r\n", "2260 x\r\n", "x226 y\r\n", "22a z\r\n"}) {
        FtpReplyReader reader;
        try {
            reader.feed(QByteArray(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const FtpFormatError& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("bad FTP reply: ")))
                << e.message().toStdString();
        }
    }
}

} // namespace
