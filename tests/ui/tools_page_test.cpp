#include "ui/ui_fixture.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "core/app_logger.h"
#include "services/diagnostics_archive.h"
#include "ui/desktop_agent.h"
#include "ui/pages/tools_page.h"
#include "ui/widgets/log_view.h"

namespace {

QMap<QString, QString> unzip(const QString& path) {
    QMap<QString, QString> files;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return files;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        files.insert(zip.getCurrentFileName(), QString::fromUtf8(file.readAll()));
    }
    return files;
}

struct ToolsFixture : UiFixture {
    QString autostart = data.path() + QStringLiteral("/autostart");
    std::unique_ptr<DesktopAgent> agent;
    std::unique_ptr<ToolsPage> page;
    QStringList revealed;

    void build() {
        initialize();
        agent = std::make_unique<DesktopAgent>();
        agent->setLaunchAtLoginStore(std::make_unique<LaunchAtLogin>(
            QStringLiteral("Brevant Roredi"), QStringLiteral("/opt/b r/roredi"), autostart));
        page = std::make_unique<ToolsPage>(*manager, *agent);
        page->setRevealer([this](const QString& path) { revealed << path; });
        page->resize(1000, 700);
        page->show();
    }
    ~ToolsFixture() override {
        page.reset();
        agent.reset();
    }
};

} // namespace

TEST_F(ToolsFixture, LaunchAtLoginSwitchShowsAndChangesTheSystemSetting) {
    LaunchAtLogin(QStringLiteral("Brevant Roredi"), QStringLiteral("/opt/roredi"), autostart)
        .setEnabled(true);
    build();
    EXPECT_TRUE(page->launchAtLoginSwitch()->isChecked()) << "the real setting, not a default";
    page->launchAtLoginSwitch()->click();
    EXPECT_FALSE(QFile::exists(autostart + QStringLiteral("/brevant-roredi.desktop")));
    EXPECT_FALSE(page->launchAtLoginSwitch()->isChecked());
    page->launchAtLoginSwitch()->click();
    EXPECT_TRUE(agent->launchAtLogin());
}

TEST_F(ToolsFixture, ArchiveSkipsAnUnwritableFolderAndHoldsNoSecret) {
    PrinterConfig bambu = printer(QStringLiteral("a"), QStringLiteral("01S00C000000001"));
    bambu.accessCredential = QStringLiteral("87654321");
    PrinterConfig prusa = printer(QStringLiteral("b"), QStringLiteral("CZPX0001"), PrinterType::prusa);
    prusa.accessCredential = QStringLiteral("pl-api-key-XYZ");
    seed({bambu, prusa}, Credentials{QStringLiteral("me@example.com"), QStringLiteral("97531"), QString()});
    build();
    AppLogger::instance().clear();
    AppLogger::instance().warn(
        QStringLiteral("Trying access code 87654321 with X-Api-Key: pl-api-key-XYZ pin=97531"));
    AppLogger::instance().debug(
        QStringLiteral("key -----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY----- done"));

    QFile blocker(data.path() + QStringLiteral("/downloads"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)) << "a file where the downloads folder should be";
    blocker.close();
    const QString support = data.path() + QStringLiteral("/support");
    page->setArchiveFolders({blocker.fileName(), support});
    const QString path = page->saveLogs();
    ASSERT_TRUE(path.startsWith(support + QLatin1Char('/'))) << path.toStdString();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("brevant-bridge-logs-")));
    EXPECT_EQ(revealed, QStringList{path});
    EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_EQ(page->messageBar()->text(), QStringLiteral("Saved logs to ") + path);

    const QMap<QString, QString> files = unzip(path);
    ASSERT_EQ(files.keys(), (QStringList{QStringLiteral("diagnostics.txt"), QStringLiteral("log.txt")}));
    const QString diagnostics = files[QStringLiteral("diagnostics.txt")];
    EXPECT_TRUE(diagnostics.startsWith(QStringLiteral("Brevant Roredi \u2014 diagnostics\n")));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("Account email: me@example.com  (PIN excluded)")));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("Printers (2):")));
    EXPECT_TRUE(files[QStringLiteral("log.txt")].contains(QStringLiteral("Trying access code")));
    for (const QString& text : files)
        for (const char* secret : {"87654321", "pl-api-key-XYZ", "97531", "MIIEow", "PRIVATE KEY"})
            EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << secret;
}

TEST_F(ToolsFixture, NoWritableFolderFallsBackToTheClipboard) {
    build();
    QFile blocker(data.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    page->setArchiveFolders({blocker.fileName()});
    EXPECT_EQ(page->saveLogs(), QString());
    EXPECT_TRUE(page->messageBar()->text().startsWith(
        QStringLiteral("Could not save a file (No writable folder for logs (")));
    EXPECT_TRUE(page->messageBar()->text().endsWith(QStringLiteral(
        "The diagnostics were copied to the clipboard instead \u2014 paste them into an email to support.")));
    EXPECT_TRUE(
        QGuiApplication::clipboard()->text().startsWith(QStringLiteral("Brevant Roredi \u2014 diagnostics")));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("\nRecent log (")));
    EXPECT_TRUE(page->saveLogsButton()->isEnabled());
}

TEST(DiagnosticsArchive, FoldersNeverIncludeTheSharedTemporaryFolder) {
    const QStringList folders = DiagnosticsArchive::defaultFolders();
    EXPECT_FALSE(folders.isEmpty());
    for (const QString& folder : folders)
        EXPECT_NE(QDir(folder).canonicalPath().isEmpty() ? folder : QDir(folder).canonicalPath(),
                  QDir(QDir::tempPath()).canonicalPath());
    EXPECT_EQ(DiagnosticsArchive::fileName(QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 120))),
              QStringLiteral("brevant-bridge-logs-2025-03-01T14-05-09.zip"));
}

TEST_F(ToolsFixture, LogViewStopsFollowingWhenScrolledUpAndResumes) {
    build();
    AppLogger::instance().clear();
    LogView* log = page->logView();
    log->reload();
    EXPECT_TRUE(log->textView()->toPlainText().isEmpty());
    EXPECT_EQ(log->textView()->placeholderText(),
              QStringLiteral("No log activity yet \u2014 try Discover Printers or send a print."));
    for (int i = 0; i < 200; ++i)
        AppLogger::instance().event(QStringLiteral("line %1").arg(i));
    manual.advance(std::chrono::milliseconds(100));
    QScrollBar* bar = log->textView()->verticalScrollBar();
    // The scroll to the end is a short animation.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 3000));
    QTest::qWait(20);
    EXPECT_TRUE(log->isFollowing());
    bar->setValue(0);
    EXPECT_FALSE(log->isFollowing());
    EXPECT_TRUE(log->resumeButton()->isVisible());
    log->resumeButton()->click();
    EXPECT_TRUE(log->isFollowing());
    EXPECT_FALSE(log->resumeButton()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() >= bar->maximum() - 2; }, 3000));
}

TEST_F(ToolsFixture, AFollowingLogViewStaysAtTheEndWhileNewLinesArrive) {
    build();
    AppLogger::instance().clear();
    LogView* log = page->logView();
    for (int i = 0; i < 200; ++i)
        AppLogger::instance().event(QStringLiteral("line %1").arg(i));
    log->reload();
    QScrollBar* bar = log->textView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Each refill with more lines leaves the view at the new end before anything is painted: it
    // does not show the top of the log and then slide down.
    for (int round = 0; round < 3; ++round) {
        const int before = bar->maximum();
        AppLogger::instance().event(QStringLiteral("more %1").arg(round));
        manual.advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(log->textView()->toPlainText().endsWith(QStringLiteral("more %1").arg(round)));
        EXPECT_GT(bar->maximum(), before);
        EXPECT_EQ(bar->value(), bar->maximum()) << "round " << round;
        QTest::qWait(30);
    }
    EXPECT_TRUE(log->isFollowing());
}
