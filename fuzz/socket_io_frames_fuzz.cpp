// Engine.IO / Socket.IO text frames from the cloud, replayed into a client without a transport.
// The input is a sequence of frames separated by line feeds: an open packet, a namespace connect
// and events, in whatever order and shape the fuzzer makes of them.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "net/socket_io_client.h"

struct SocketIoClientFrames {
    static void start(SocketIoClient& client) { client._state = SocketIoClient::State::opening; }
    static void feed(SocketIoClient& client, const QString& frame) { client.onTextMessage(frame); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Dropped input is logged; writing every line to the console would be most of the run.
    static const bool quiet = (appLog().setConsoleEnabled(false), true);
    (void)quiet;
    static ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    static ManualClock::Scope installed(clock);
    SocketIoClient client(QUrl(QStringLiteral("http://127.0.0.1:9")));
    int events = 0;
    client.setHandlers(
        {.onConnect = [] {},
         .onConnectError = [](const QString&) {},
         .onDisconnect = [](const QString&) {},
         .onEvent = [&](const QString& event,
                        const Json& payload) { events += int(event.size() + payload.is_null()); }});
    SocketIoClientFrames::start(client);
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& frame : input.split('\n'))
        SocketIoClientFrames::feed(client, QString::fromUtf8(frame));
    // Heartbeat timers armed by the frames fire against a client that may have failed meanwhile.
    clock.advance(std::chrono::hours(13));
    return 0;
}
