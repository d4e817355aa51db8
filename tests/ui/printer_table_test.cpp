#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "core/manual_clock.h"
#include "ui/qstring_printer.h"
#include "ui/widgets/app_theme.h"
#include "ui/widgets/chip_button.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/printer_row.h"
#include "ui/widgets/printer_table.h"

namespace {

PrinterRowData row(const QString& id, const QString& serial, PrinterType type = PrinterType::bambu) {
    PrinterRowData d;
    d.config.id = id;
    d.config.type = type;
    d.config.lanSerial = serial;
    d.config.ipAddress = QStringLiteral("127.0.0.7");
    return d;
}

PrinterRowData online(PrinterRowData d) {
    d.runtime.lanConnected = true;
    d.runtime.cloudConnected = true;
    d.runtime.state = RorediConnectionState::online;
    return d;
}

PrinterRowData lanOnly(PrinterRowData d, std::optional<QString> error = std::nullopt) {
    d.runtime.lanConnected = true;
    d.runtime.state = RorediConnectionState::lanOnly;
    d.runtime.cloudError = std::move(error);
    return d;
}

// Texts of the visible labels and chips of a row, in widget order.
QStringList visibleTexts(QWidget* row) {
    QStringList texts;
    for (QWidget* w : row->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(row))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* chip = qobject_cast<ChipButton*>(w))
            texts << chip->text();
    }
    return texts;
}

ChipButton* chip(QWidget* row, const QString& text) {
    for (ChipButton* c : row->findChildren<ChipButton*>())
        if (c->text() == text && c->isVisibleTo(row))
            return c;
    return nullptr;
}

} // namespace

TEST(PrinterRowData, StatusColourAndTextFollowTheFirstRuleThatApplies) {
    struct Case {
        const char* what;
        PrinterRowData data;
        QColor colour;
        QString text;
    };
    PrinterRowData searching = row(QStringLiteral("a"), QStringLiteral("S"));
    searching.search = PrinterSearchStatus::searching;
    PrinterRowData notFound = row(QStringLiteral("a"), QStringLiteral("S"));
    notFound.search = PrinterSearchStatus::notFound;
    // A cloud error outranks a cloud link that still says online.
    PrinterRowData erroredOnline = online(row(QStringLiteral("a"), QStringLiteral("S")));
    erroredOnline.runtime.cloudError = QStringLiteral("Registered to another computer");
    PrinterRowData connectedLanOnly = lanOnly(row(QStringLiteral("a"), QStringLiteral("S")));
    connectedLanOnly.runtime.cloudConnected = true;
    const std::vector<Case> cases{
        {"offline", row(QStringLiteral("a"), QStringLiteral("S")), AppTheme::grey, QStringLiteral("Offline")},
        {"searching", searching, AppTheme::grey, QStringLiteral("Searching network\u2026")},
        {"not found", notFound, AppTheme::grey, QStringLiteral("Not found")},
        {"online", online(row(QStringLiteral("a"), QStringLiteral("S"))), AppTheme::green,
         QStringLiteral("Online")},
        {"lan only", lanOnly(row(QStringLiteral("a"), QStringLiteral("S"))), AppTheme::amber,
         QStringLiteral("LAN only")},
        {"cloud up, state lan only", connectedLanOnly, AppTheme::amber, QStringLiteral("LAN only")},
        {"cloud error",
         lanOnly(row(QStringLiteral("a"), QStringLiteral("S")),
                 QStringLiteral("Registered to another computer")),
         AppTheme::red, QStringLiteral("Registered to another computer")},
        {"cloud error while online", erroredOnline, AppTheme::red, QStringLiteral("Online")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.data.statusColor(), c.colour) << c.what;
        EXPECT_EQ(c.data.statusText(), c.text) << c.what;
    }
}

TEST(PrinterTable, SummaryCountsEachPrinterByItsColour) {
    PrinterTable table;
    table.setRows({online(row(QStringLiteral("1"), QStringLiteral("A"))),
                   row(QStringLiteral("2"), QStringLiteral("B")),
                   online(row(QStringLiteral("3"), QStringLiteral("C")))});
    EXPECT_EQ(table.summaryText(), QStringLiteral("2 online, 1 offline"))
        << "no attention count while it is 0";
    table.setRows({online(row(QStringLiteral("1"), QStringLiteral("A"))),
                   row(QStringLiteral("2"), QStringLiteral("B")),
                   lanOnly(row(QStringLiteral("3"), QStringLiteral("C"))),
                   lanOnly(row(QStringLiteral("4"), QStringLiteral("D")),
                           QStringLiteral("Ostrel Cloud connect failed: x"))});
    EXPECT_EQ(table.summaryText(), QStringLiteral("1 online, 2 need attention, 1 offline"));
}

TEST(PrinterTable, RowsShowSerialLinesChipsAndStatusCells) {
    PrinterTable table;
    table.resize(1000, 600);
    PrinterRowData same = lanOnly(row(QStringLiteral("same"), QStringLiteral("01S00C000000001")));
    same.config.cloudSerial = QStringLiteral("01S00C000000001");
    same.runtime.developerMode = false;
    PrinterRowData moved = row(QStringLiteral("moved"), QStringLiteral("01S00C000000002"));
    moved.config.cloudSerial = QStringLiteral("OST-42");
    moved.search = PrinterSearchStatus::notFound;
    PrinterRowData prusa =
        lanOnly(row(QStringLiteral("prusa"), QStringLiteral("CZPX1234"), PrinterType::prusa),
                QStringLiteral("Registered to another computer"));
    prusa.runtime.accessCodeRejected = true;
    prusa.runtime.cloudKeyRejected = true;
    prusa.runtime.cameraHealth =
        CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("Live view off"), {}, {}};
    PrinterRowData elegoo =
        online(row(QStringLiteral("elegoo"), QStringLiteral("E1230000"), PrinterType::elegoo));
    elegoo.config.cloudSerial = QStringLiteral("OST-7");
    elegoo.runtime.cameraHealth =
        CameraHealth{CameraIssueKind::captureFailed, QStringLiteral("Camera failed"), {}, {}};
    table.setRows({same, moved, prusa, elegoo});
    table.show();

    QWidget* sameRow = table.rowFor(QStringLiteral("same"));
    EXPECT_EQ(visibleTexts(sameRow).count(QStringLiteral("01S00C000000001")), 1) << "one serial line";
    EXPECT_NE(chip(sameRow, QStringLiteral("Enable Dev Mode")), nullptr);
    EXPECT_TRUE(visibleTexts(sameRow).contains(QStringLiteral("LAN only")));

    QWidget* movedRow = table.rowFor(QStringLiteral("moved"));
    const QStringList movedTexts = visibleTexts(movedRow);
    EXPECT_TRUE(movedTexts.contains(QStringLiteral("OST-42")));
    EXPECT_TRUE(movedTexts.contains(QStringLiteral("01S00C000000002")));
    EXPECT_TRUE(movedTexts.contains(QStringLiteral("Not found")));
    ASSERT_NE(chip(movedRow, QStringLiteral("Can't find it?")), nullptr);
    EXPECT_EQ(chip(movedRow, QStringLiteral("Can't find it?"))->colour(), AppTheme::amber);
    EXPECT_EQ(chip(movedRow, QStringLiteral("Enable Dev Mode")), nullptr) << "not while off the LAN";

    QWidget* prusaRow = table.rowFor(QStringLiteral("prusa"));
    EXPECT_EQ(chip(prusaRow, QStringLiteral("Enable Dev Mode")), nullptr)
        << "Prusa never reports developer mode";
    ASSERT_NE(chip(prusaRow, QStringLiteral("Update Access Code")), nullptr);
    EXPECT_EQ(chip(prusaRow, QStringLiteral("Update Access Code"))->colour(), AppTheme::red);
    ASSERT_NE(chip(prusaRow, QStringLiteral("Re-register")), nullptr);
    ChipButton* amberCamera = chip(prusaRow, QStringLiteral("Camera"));
    ASSERT_NE(amberCamera, nullptr);
    EXPECT_EQ(amberCamera->colour(), AppTheme::amber);
    EXPECT_EQ(amberCamera->toolTip(), QStringLiteral("Live view off \u2014 click for details"));
    EXPECT_TRUE(visibleTexts(prusaRow).contains(QStringLiteral("Registered to another computer")));

    QWidget* elegooRow = table.rowFor(QStringLiteral("elegoo"));
    EXPECT_TRUE(visibleTexts(elegooRow).contains(QStringLiteral("E123"))) << "Elegoo serial as displayed";
    EXPECT_EQ(chip(elegooRow, QStringLiteral("Camera"))->colour(), AppTheme::red);

    // Sorted by LAN serial, whatever the letter case.
    QStringList order;
    for (PrinterRow* r : table.rowsInOrder())
        order << r->printerId();
    EXPECT_EQ(order, (QStringList{QStringLiteral("same"), QStringLiteral("moved"), QStringLiteral("prusa"),
                                  QStringLiteral("elegoo")}));
}

TEST(PrinterTable, NamesFromPrintersAreShownAsPlainText) {
    PrinterTable table;
    PrinterRowData d = lanOnly(row(QStringLiteral("x"), QStringLiteral("<i>S1</i>")));
    d.config.model = QStringLiteral("X1C");
    d.config.name = QStringLiteral("<img src=x><b>Workshop</b>");
    d.runtime.cloudError = QStringLiteral("<a href='http://evil'>click</a>");
    table.setRows({d});
    QWidget* r = table.rowFor(QStringLiteral("x"));
    const QStringList texts = visibleTexts(r);
    EXPECT_TRUE(texts.contains(QStringLiteral("<img src=x><b>Workshop</b>")));
    EXPECT_TRUE(texts.contains(QStringLiteral("<a href='http://evil'>click</a>")));
    for (QLabel* label : r->findChildren<QLabel*>()) {
        if (label->text().contains(QLatin1Char('<'))) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

TEST(PrinterTable, UpdatesKeepRowsScrollAndOnlyTouchWhatChanged) {
    PrinterTable table;
    table.resize(1000, 300);
    QList<PrinterRowData> rows;
    for (int i = 0; i < 30; ++i)
        rows << online(
            row(QStringLiteral("p%1").arg(i), QStringLiteral("S%1").arg(i, 2, 10, QLatin1Char('0'))));
    table.setRows(rows);
    table.show();
    QCoreApplication::processEvents();
    QScrollBar* bar = table.scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();

    PrinterRow* changed = table.rowFor(QStringLiteral("p5"));
    PrinterRow* untouched = table.rowFor(QStringLiteral("p6"));
    QList<QLabel*> untouchedLabels = untouched->findChildren<QLabel*>();
    int repaintsOfUntouched = 0;
    struct Counter : QObject {
        int* count;
        explicit Counter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::StyleChange || e->type() == QEvent::FontChange)
                ++*count;
            return false;
        }
    } counter(&repaintsOfUntouched);
    for (QLabel* label : untouchedLabels)
        label->installEventFilter(&counter);

    rows[5] = lanOnly(rows[5], QStringLiteral("Ostrel Cloud connection lost \u2014 reconnecting\u2026"));
    table.setRows(rows);
    QCoreApplication::processEvents();
    EXPECT_EQ(table.rowFor(QStringLiteral("p5")), changed) << "same row widget";
    EXPECT_EQ(table.rowFor(QStringLiteral("p6")), untouched);
    EXPECT_EQ(untouched->findChildren<QLabel*>(), untouchedLabels);
    EXPECT_EQ(repaintsOfUntouched, 0);
    EXPECT_EQ(bar->value(), scrolled);
    EXPECT_TRUE(visibleTexts(changed).contains(
        QStringLiteral("Ostrel Cloud connection lost \u2014 reconnecting\u2026")));

    rows.removeAt(0);
    table.setRows(rows);
    EXPECT_EQ(table.rowFor(QStringLiteral("p0")), nullptr);
    EXPECT_EQ(table.rowsInOrder().size(), 29);
    EXPECT_EQ(table.rowFor(QStringLiteral("p5")), changed);
}

TEST(PrinterTable, ClickingCopiesAndNotesItForASecond) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    PrinterTable table;
    PrinterRowData d = online(row(QStringLiteral("x"), QStringLiteral("01S00C000000009")));
    d.config.cloudSerial = QStringLiteral("OST-9");
    table.setRows({d});
    table.show();
    PrinterRow* r = table.rowFor(QStringLiteral("x"));
    ClickableLabel* status = nullptr;
    ClickableLabel* lanSerial = nullptr;
    for (ClickableLabel* label : r->findChildren<ClickableLabel*>()) {
        if (label->text() == QStringLiteral("Online"))
            status = label;
        if (label->text() == QStringLiteral("01S00C000000009"))
            lanSerial = label;
    }
    ASSERT_TRUE(status && lanSerial);
    EXPECT_EQ(status->toolTip(), QStringLiteral("Click to copy IP 127.0.0.7"));
    QTest::mouseClick(lanSerial, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("01S00C000000009"));
    QTest::mouseClick(status, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.7"));
    EXPECT_EQ(table.copyNote()->text(), QStringLiteral("Copied IP 127.0.0.7"));
    EXPECT_TRUE(table.copyNote()->isVisible());
    manual.advance(std::chrono::milliseconds(1000));
    EXPECT_FALSE(table.copyNote()->isVisible());
}

TEST(PrinterRowData, LastOnlineUsesTheMediumDateAndTime) {
    PrinterRowData d = row(QStringLiteral("x"), QStringLiteral("S"));
    EXPECT_EQ(d.lastOnlineText(), QStringLiteral("\u2014"));
    d.runtime.reportedAt = QDateTime(QDate(2025, 3, 1), QTime(14, 5), Qt::LocalTime);
    EXPECT_EQ(d.lastOnlineText(), QStringLiteral("Mar 1, 2025 2:05 PM"));
}
