#pragma once

#include "core/json.h"
#include "support/json_line_peer.h"

// Debian's headless Chromium driven through tests/peers/lan-page/browser.js (playwright-core):
// opens a page of the bridge's LAN server and answers what it shows. Every command raises when
// the browser answers not ok.
class LanPageBrowser : public JsonLinePeer {
public:
    explicit LanPageBrowser(QObject* parent = nullptr);

    void open(const QString& url);
    // Milliseconds until the element's text holds `text`.
    qint64 waitForText(const QString& selector, const QString& text, int timeoutMs = 10000);
    // From now on the page notes the wall-clock time at which the element's text first holds
    // `text`; waitForWatch gives that time (milliseconds since the epoch) once it happened.
    void watchText(const QString& selector, const QString& text);
    qint64 waitForWatch(const QString& selector, const QString& text, int timeoutMs = 10000);
    QString text(const QString& selector);
    int count(const QString& selector);
    // Waits for the image to show a frame: {"width", "height", "distinctColours"}.
    Json cameraFrame(const QString& selector, int timeoutMs = 20000);
    void screenshot(const QString& path);
    // {"consoleErrors", "foreignRequests"}.
    Json report();

    static QString scriptPath();

private:
    Json run(Json cmd, int timeoutMs = 30000);
};
