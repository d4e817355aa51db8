/*
 * Runs scripts/check-layers from the source tree on a small tree of files written into a temporary
 * directory and checks its exit status and report lines. write() creates each file under src/ with
 * its folders, and run() returns the script's exit code and trimmed output split into lines. The
 * single test first writes only allowed includes and expects a clean result, then adds one
 * forbidden include per folder and expects exactly those lines, in path order.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "support/source_root.h"

namespace {

// scripts/check-layers over a small source tree written by the test.
struct LayerCheck : testing::Test {
    // Holds the generated src/ tree; it is deleted when the test ends.
    QTemporaryDir tree;

    void write(const QString& path, const QByteArray& text) {
        const QString full = tree.path() + QStringLiteral("/src/") + path;
        // Creates the parent folders first, since nested paths such as printers/bambu/ do not
        // exist yet.
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Exit status and standard output.
    std::pair<int, QStringList> run(const QString& root) {
        QProcess check;
        check.start(sourceRoot() + QStringLiteral("/scripts/check-layers"), {root});
        EXPECT_TRUE(check.waitForFinished(30000)) << check.errorString().toStdString();
        const QString out = QString::fromUtf8(check.readAllStandardOutput()).trimmed();
        // An empty output yields an empty list; splitting an empty string would otherwise give a
        // list with one empty line.
        return {check.exitCode(), out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'))};
    }
};

} // namespace

TEST_F(LayerCheck, ReportsEveryIncludeOfAHigherLayerAndNothingElse) {
    // Allowed.
    write(QStringLiteral("core/a.h"), "#include \"core/b.h\"\n#include <QString>\n#include \"local.h\"\n");
    // These files stay in the tree for the second run, so the expected list there also proves they
    // are still not reported; includes with no folder part, such as <QString> and "local.h", must
    // pass.
    write(QStringLiteral("net/a.cpp"), "#include \"platform/b.h\"\n");
    write(QStringLiteral("printers/bambu/a.cpp"), "#include \"printers/bambu/b.h\"\n#include \"net/c.h\"\n");
    write(QStringLiteral("printers/qidi/a.h"), "#include \"printers/moonraker/b.h\"\n");
    write(QStringLiteral("services/a.cpp"), "#include \"printers/bambu/b.h\"\n#include \"ostrel/c.h\"\n");
    write(QStringLiteral("ui/a.cpp"), "#include \"services/b.h\"\n");
    write(QStringLiteral("main.cpp"), "#include \"ui/app_main.h\"\n");
    // A clean tree gives exit code 0 and no output at all.
    EXPECT_EQ(run(tree.path() + QStringLiteral("/src")), std::make_pair(0, QStringList()));

    // Not allowed.
    write(QStringLiteral("core/bad.h"), "#include \"platform/b.h\"\n");
    write(QStringLiteral("net/bad.cpp"), "\n  #  include \"printers/b.h\"\n");
    write(QStringLiteral("printers/bad.h"), "#include \"printers/bambu/b.h\"\n");
    write(QStringLiteral("printers/bambu/bad.cpp"), "#include \"printers/prusa/b.h\"\n");
    write(QStringLiteral("ostrel/bad.h"), "#include \"services/b.h\"\n");
    write(QStringLiteral("discovery/bad.h"), "#include \"ostrel/b.h\"\n");
    write(QStringLiteral("services/bad.h"), "#include \"ui/b.h\"\n");
    const auto [status, lines] = run(tree.path() + QStringLiteral("/src"));
    EXPECT_EQ(status, 1);
    // Lines come sorted by file path and name the file relative to the tree, the line number, the
    // including layer, the included path and the layer it belongs to.
    EXPECT_EQ(
        lines,
        (QStringList{
            QStringLiteral("src/core/bad.h:1: core includes platform/b.h (platform)"),
            QStringLiteral("src/discovery/bad.h:1: discovery includes ostrel/b.h (ostrel)"),
            QStringLiteral("src/net/bad.cpp:2: net includes printers/b.h (printers)"),
            QStringLiteral("src/ostrel/bad.h:1: ostrel includes services/b.h (services)"),
            QStringLiteral("src/printers/bad.h:1: printers includes printers/bambu/b.h (printers/bambu)"),
            QStringLiteral("src/printers/bambu/bad.cpp:1: printers/bambu includes printers/prusa/b.h "
                           "(printers/prusa)"),
            QStringLiteral("src/services/bad.h:1: services includes ui/b.h (ui)"),
        }));
}
