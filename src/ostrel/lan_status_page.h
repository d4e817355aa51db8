#pragma once

#include <QByteArray>

#include <optional>

#include "net/http_request.h"

// The read-only status page that the LAN server shows at "/": an HTML page with its script and
// style sheet, built into the program, with no asset from anywhere else. The page reads
// /api/status once a second.
class LanStatusPage {
public:
    struct Asset {
        QByteArray contentType;
        QByteArray body;
    };

    // The asset served at `path` ("/", "/status.js", "/status.css"), or nothing.
    static std::optional<Asset> find(const QByteArray& path);

    // Headers of every page response: a content security policy that allows only this server's
    // own script, style, images and requests, no framing, no sniffing, no referrer.
    static HttpHeaders securityHeaders();
};
