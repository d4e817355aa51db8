// Request heads as a LAN client sends them to the MJPEG server.
#include <QByteArray>

#include "net/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray buffer(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype length = HttpRequest::headLength(buffer);
    if (length > 0 && length <= buffer.size()) {
        if (const auto request = HttpRequest::parse(buffer.left(length))) {
            (void)request->path;
        }
    }
    (void)HttpRequest::parse(buffer);
    return 0;
}
