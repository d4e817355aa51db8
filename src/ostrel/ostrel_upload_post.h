#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>

#include "core/clock.h"
#include "core/json.h"

// The form upload to a target handed out by Ostrel Cloud: every entry of the target's `fields`
// as a text field, in order, then one part named "file" with the content. Only http and https
// targets are accepted. Raises "HTTP <status>: <body>" for a status of 400 or more, and the
// network's error text or a time-out message when no answer arrives.
class OstrelUploadPost {
public:
    // The content is either `bytes` or, when `filePath` is set, the file (streamed from disk).
    struct Content {
        QByteArray bytes;
        QString filePath;
        QString fileName;
        QString contentType;
    };

    // The form field parts of a target: Content-Disposition value and body, in order.
    struct FormField {
        QByteArray disposition;
        QByteArray body;
    };

    static QCoro::Task<void> send(std::shared_ptr<QNetworkAccessManager> network, Json target,
                                  Content content, Duration limit);

    // The target's URL; raises when it is not an http(s) URL with a host.
    static QUrl targetUrl(const Json& target);
    static QList<FormField> formFields(const Json& target);

    // Longest response body quoted in an error.
    static constexpr qsizetype maxQuotedBody = 2000;
};
