/*
 * Wraps the browser peer in typed calls. Each method builds one command object and sends it
 * through run, which waits for the acknowledgement and raises unless "ok" is true; the method then
 * reads one field from that acknowledgement. The script runs under node, found on PATH, instead of
 * the default interpreter.
 */
#include "support/lan_page_browser.h"

#include <QStandardPaths>

#include "core/roredi_error.h"
#include "support/source_root.h"

LanPageBrowser::LanPageBrowser(QObject* parent)
    : JsonLinePeer(QStringLiteral("headless Chromium"), scriptPath(), parent) {
    // setProgram must take effect before start(), so the interpreter is chosen here in the
    // constructor.
    setProgram(QStandardPaths::findExecutable(QStringLiteral("node")));
}

QString LanPageBrowser::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/lan-page/browser.js");
}

Json LanPageBrowser::run(Json cmd, int timeoutMs) {
    // The command name is read before `cmd` is moved into command(), because the error text needs
    // it.
    const std::string what = cmd.value("cmd", "");
    Json ack = command(std::move(cmd), timeoutMs);
    // A missing "error" field reads as "no answer", so a silent failure of open becomes "browser
    // open failed: no answer".
    if (!ack.value("ok", false))
        throw RorediError(QStringLiteral("browser %1 failed: %2")
                              .arg(toQ(what), toQ(ack.value("error", std::string("no answer")))));
    return ack;
}

void LanPageBrowser::open(const QString& url) {
    run(Json{{"cmd", "open"}, {"url", toStd(url)}});
}

qint64 LanPageBrowser::waitForText(const QString& selector, const QString& text, int timeoutMs) {
    // The transport wait is the page-side timeout plus 10 s, for example 10000 becomes 20000 ms,
    // so the browser's own timeout answer arrives before command() gives up.
    const Json ack = run(Json{{"cmd", "waitForText"},
                              {"selector", toStd(selector)},
                              {"text", toStd(text)},
                              {"timeoutMs", timeoutMs}},
                         timeoutMs + 10000);
    // Returns -1 when the acknowledgement has no "elapsedMs".
    return ack.value("elapsedMs", qint64(-1));
}

void LanPageBrowser::watchText(const QString& selector, const QString& text) {
    run(Json{{"cmd", "watchText"}, {"selector", toStd(selector)}, {"text", toStd(text)}});
}

qint64 LanPageBrowser::waitForWatch(const QString& selector, const QString& text, int timeoutMs) {
    const Json ack = run(Json{{"cmd", "waitForWatch"},
                              {"selector", toStd(selector)},
                              {"text", toStd(text)},
                              {"timeoutMs", timeoutMs}},
                         timeoutMs + 10000);
    // Returns -1 when the acknowledgement has no "seenAt".
    return ack.value("seenAt", qint64(-1));
}

QString LanPageBrowser::text(const QString& selector) {
    return toQ(run(Json{{"cmd", "text"}, {"selector", toStd(selector)}}).value("text", std::string()));
}

int LanPageBrowser::count(const QString& selector) {
    // Returns -1 when the acknowledgement has no "count".
    return run(Json{{"cmd", "count"}, {"selector", toStd(selector)}}).value("count", -1);
}

Json LanPageBrowser::cameraFrame(const QString& selector, int timeoutMs) {
    return run(Json{{"cmd", "cameraFrame"}, {"selector", toStd(selector)}, {"timeoutMs", timeoutMs}},
               timeoutMs + 10000);
}

void LanPageBrowser::screenshot(const QString& path) {
    run(Json{{"cmd", "screenshot"}, {"path", toStd(path)}});
}

Json LanPageBrowser::report() {
    return run(Json{{"cmd", "report"}});
}
