#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include "ui/qstring_printer.h"
#include "ui/widgets/shared_size_label.h"

namespace {

struct LabelSetup {
    const char* what;
    QString text;
    QString style;
    bool wrap = false;
    int margin = 0;
    int indent = -1;
    int minimumWidth = 0;
    Qt::TextFormat format = Qt::PlainText;
};

void apply(QLabel& label, const LabelSetup& s) {
    label.setTextFormat(s.format);
    label.setText(s.text);
    label.setStyleSheet(s.style);
    label.setWordWrap(s.wrap);
    label.setMargin(s.margin);
    label.setIndent(s.indent);
    label.setMinimumWidth(s.minimumWidth);
    label.ensurePolished();
}

const QString longText = QStringLiteral("Ostrel Cloud connection lost \u2014 reconnecting\u2026");

// Neighbouring cases differ in one thing only: a cache key that misses it answers with the size of
// the case before.
const std::vector<LabelSetup> setups{
    {"short text", QStringLiteral("Online"), QString()},
    {"other text", QStringLiteral("LAN only"), QString()},
    {"other text, wrapped", QStringLiteral("LAN only"), QString(), true},
    {"long text, wrapped", longText, QString(), true},
    {"long text, smaller font", longText, QStringLiteral("font-size: 11px;"), true},
    {"long text, bold", longText, QStringLiteral("font-size: 11px; font-weight: 700;"), true},
    {"long text, not wrapped", longText, QStringLiteral("font-size: 11px; font-weight: 700;")},
    {"with a margin", longText, QString(), true, 7},
    {"with an indent", longText, QString(), true, 7, 12},
    {"with a minimum width", longText, QString(), true, 7, 12, 260},
    {"as rich text", QStringLiteral("<b>Online</b> now"), QString(), false, 0, -1, 0, Qt::RichText},
    {"as plain text", QStringLiteral("<b>Online</b> now"), QString(), false, 0, -1, 0, Qt::PlainText},
    {"empty", QString(), QString(), true},
};

} // namespace

// Every size a shared-size label gives is the one a plain label with the same settings gives, also
// when one label goes through every setting in turn (a stale cached size would show there).
TEST(SharedSizeLabel, MeasuresLikeAPlainLabel) {
    QWidget host;
    auto* reused = new SharedSizeLabel(QString(), &host);
    for (const LabelSetup& s : setups) {
        SCOPED_TRACE(s.what);
        QLabel plain(&host);
        SharedSizeLabel fresh(QString(), &host);
        apply(plain, s);
        apply(fresh, s);
        apply(*reused, s);
        for (SharedSizeLabel* label : {&fresh, reused}) {
            EXPECT_EQ(label->sizeHint(), plain.sizeHint());
            EXPECT_EQ(label->minimumSizeHint(), plain.minimumSizeHint());
            for (int width : {60, 140, 400})
                EXPECT_EQ(label->heightForWidth(width), plain.heightForWidth(width)) << "width " << width;
        }
    }
}

// Two labels showing the same text share one measurement: the second adds nothing to the cache.
TEST(SharedSizeLabel, SameTextIsMeasuredOnce) {
    QWidget host;
    SharedSizeLabel first(QStringLiteral("Dec 15, 2026 5:49 PM"), &host);
    first.setWordWrap(true);
    first.sizeHint();
    first.minimumSizeHint();
    first.heightForWidth(120);
    const int entries = SharedSizeLabel::cachedEntries();
    SharedSizeLabel second(QStringLiteral("Dec 15, 2026 5:49 PM"), &host);
    second.setWordWrap(true);
    EXPECT_EQ(second.sizeHint(), first.sizeHint());
    EXPECT_EQ(second.minimumSizeHint(), first.minimumSizeHint());
    EXPECT_EQ(second.heightForWidth(120), first.heightForWidth(120));
    EXPECT_EQ(SharedSizeLabel::cachedEntries(), entries);
}

// Labels with the same text and settings under parents whose style sheets give them different fonts
// measure differently (the font is read after the style is applied, not before).
TEST(SharedSizeLabel, FollowsTheFontItsParentsStyleGives) {
    QWidget plainHost;
    QWidget largeHost;
    largeHost.setStyleSheet(QStringLiteral("QLabel { font-size: 24px; }"));
    const QString text = QStringLiteral("Printing 42%");
    SharedSizeLabel plainShared(text, &plainHost);
    SharedSizeLabel largeShared(text, &largeHost);
    QLabel plain(text, &plainHost);
    QLabel large(text, &largeHost);
    EXPECT_EQ(plainShared.sizeHint(), plain.sizeHint());
    EXPECT_EQ(largeShared.sizeHint(), large.sizeHint());
    EXPECT_GT(largeShared.sizeHint().height(), plainShared.sizeHint().height());
}
