/*
 * Builds the scrollable About / FAQ page from three cards in one column: a header with logo, name,
 * version and a description line; collapsible questions; and resource links that open in the
 * browser. card, cardTitle, faqEntry and linkRow are small builders that return unparented
 * widgets, which the page's layouts then take over. The column sits in a resizable scroll area, so
 * a short window scrolls instead of squeezing the cards.
 */
#include "ui/pages/about_page.h"

#include "core/app_config.h"
#include "core/credentials.h"
#include "core/task_runner.h"
#include "platform/open_url.h"
#include "ui/widgets/brand_art.h"
#include "ui/widgets/clickable_label.h"
#include "ui/widgets/ostrel_links.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// body is an out parameter: the caller passes a null pointer and gets back the frame's inner
// layout to fill.
QFrame* card(QVBoxLayout*& body) {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    body = new QVBoxLayout(frame);
    body->setContentsMargins(18, 16, 18, 16);
    body->setSpacing(8);
    return frame;
}

QLabel* cardTitle(const QString& text) {
    auto* title = new QLabel(text);
    title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
    return title;
}

// A question that shows its answer when clicked.
QWidget* faqEntry(const QString& question, const QString& answer) {
    auto* entry = new QWidget;
    auto* column = new QVBoxLayout(entry);
    column->setContentsMargins(0, 4, 0, 4);
    auto* toggle = new QToolButton;
    // The arrow glyph in front of the question switches between its closed and open forms in the
    // toggled handler below, following the answer's visibility.
    toggle->setText(QStringLiteral("\u25B8  ") + question);
    toggle->setCheckable(true);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setStyleSheet(
        QStringLiteral("QToolButton { background: transparent; border: none; color: #E8E8E8;"
                       " font-weight: 600; text-align: left; padding: 4px 0; }"));
    // The answer starts hidden and is indented 18 px so it sits under the question text.
    auto* body = plainLabel(answer);
    body->setWordWrap(true);
    body->setObjectName(QStringLiteral("muted"));
    body->setContentsMargins(18, 0, 0, 4);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->hide();
    // Connected with body as the context, so the handler stops when the answer is destroyed;
    // question is captured by value to rebuild the button text.
    QObject::connect(toggle, &QToolButton::toggled, body, [toggle, body, question](bool open) {
        body->setVisible(open);
        toggle->setText((open ? QStringLiteral("\u25BE  ") : QStringLiteral("\u25B8  ")) + question);
    });
    column->addWidget(toggle, 0, Qt::AlignLeft);
    column->addWidget(body);
    return entry;
}

QWidget* linkRow(const QString& icon, const QString& label, const QString& url) {
    auto* link = new ClickableLabel(icon + QStringLiteral("  ") + label + QStringLiteral("  \u2197"));
    link->setStyleSheet(QStringLiteral("color: #4DA3FF; padding: 4px 0;"));
    link->setToolTip(url);
    // Each click hands the openUrl task to spawn, labelled "open a link".
    QObject::connect(link, &ClickableLabel::clicked, link,
                     [url] { spawn(openUrl(url), QStringLiteral("open a link")); });
    return link;
}

} // namespace

AboutPage::AboutPage(QWidget* parent) : QWidget(parent) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("About / FAQ"));
    title->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(title);

    QVBoxLayout* header = nullptr;
    QFrame* headerCard = card(header);
    auto* logo = new QLabel;
    logo->setPixmap(BrandArt::logo(QSize(112, 28)));
    header->addWidget(logo);
    auto* name = new QLabel(QStringLiteral("Brevant Roredi"));
    name->setStyleSheet(QStringLiteral("font-weight: 700; font-size: 15px;"));
    header->addWidget(name);
    auto* version = plainLabel(QStringLiteral("Version ") + AppConfig::version());
    version->setObjectName(QStringLiteral("muted"));
    header->addWidget(version);
    auto* line = new QLabel(
        QStringLiteral("Desktop LAN agent that connects your Bambu Lab and Prusa printers to Ostrel Cloud."));
    line->setWordWrap(true);
    header->addWidget(line);
    column->addWidget(headerCard);

    QVBoxLayout* faq = nullptr;
    QFrame* faqCard = card(faq);
    faq->addWidget(cardTitle(QStringLiteral("Frequently asked questions")));
    // Only the host part of the default status server URL is shown, without scheme, port or path.
    const QString server = QUrl(Credentials::defaultStatusServer()).host();
    const QList<std::pair<QString, QString>> entries{
        {QStringLiteral("How do I connect a Bambu Lab printer?"),
         QStringLiteral(
             "On the printer, enable LAN Mode and Developer Mode, then use the 8-digit LAN access code from "
             "Settings \u2192 WLAN \u2192 LAN.")},
        {QStringLiteral("How do I connect a Prusa printer?"),
         QStringLiteral(
             "Enable PrusaLink on the printer (Connect \u2192 Settings). The username is listed first \u2014 "
             "usually \"maker\" on MK4, MK4S, XL and CORE One \u2014 with the password beneath it. Older "
             "Mini/MK3 may show an API key instead. Note that MK4 and MK4S report the same firmware ID, so "
             "confirm the model when adding the printer.")},
        {QStringLiteral("Do my printers and this computer need the same network?"),
         QStringLiteral(
             "Yes. This computer must stay on the same local network as your printers for the bridge to "
             "reach them.")},
        {QStringLiteral("Where does the cloud connection go?"),
         QStringLiteral("The bridge connects to Ostrel Cloud at ") + server + QStringLiteral(".")},
        {QStringLiteral("What happens when I close the window?"),
         QStringLiteral("It minimizes to the system tray and the bridges keep running in the background.")},
        {QStringLiteral("How do I send logs to support?"),
         QStringLiteral(
             "Open Tools \u2192 Diagnostics and click \"Save logs (.zip)\", then email the saved file to "
             "support.")},
    };
    // Each question and answer pair becomes one collapsible entry, in list order.
    for (const auto& [question, answer] : entries)
        faq->addWidget(faqEntry(question, answer));
    column->addWidget(faqCard);

    QVBoxLayout* resources = nullptr;
    QFrame* resourcesCard = card(resources);
    resources->addWidget(cardTitle(QStringLiteral("Resources")));
    // Left alignment keeps each link at its text width instead of the card's full width, so only
    // the text is clickable.
    resources->addWidget(
        linkRow(QStringLiteral("\u2601"),
                QStringLiteral("Ostrel Cloud (") + OstrelLinks::webSiteHost() + QLatin1Char(')'),
                OstrelLinks::webSite()),
        0, Qt::AlignLeft);
    resources->addWidget(
        linkRow(QStringLiteral("\u2139"), QStringLiteral("Roredi setup guide"), OstrelLinks::setupGuide()), 0,
        Qt::AlignLeft);
    column->addWidget(resourcesCard);
    // The stretch keeps the cards at the top when the page is taller than its content.
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    // A resizable widget lets the content take the scroll area's width, so the cards widen with
    // the window.
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}
