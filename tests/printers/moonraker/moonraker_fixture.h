#pragma once

#include <functional>

#include "support/fake_moonraker.h"
#include "support/peer_clock_fixture.h"

inline const QString kMoonrakerKey = QStringLiteral("mr-Key-7125-secret");

// The fake Moonraker on loopback with virtual time for the bridge's timers. The peer must never
// report a leaked secret, and no log line may hold the API key.
struct MoonrakerFixture : PeerClockFixture<FakeMoonraker> {
    MoonrakerFixture() : PeerClockFixture(kMoonrakerKey) {}

    // A printer that wants the API key.
    QString addPrinter(const char* id, Json extra = Json::object()) {
        extra["id"] = id;
        if (!extra.contains("key"))
            extra["key"] = toStd(kMoonrakerKey);
        return peer.addPrinter(extra);
    }

    // A host serving the cloud's print files at http://<address>:7125/files/<name>.
    QString addFileHost(const Json& content) {
        const QString host =
            peer.addPrinter(Json{{"id", "files"}, {"kind", "cloudfiles"}, {"content", content}});
        return QStringLiteral("http://%1:7125/files/").arg(host);
    }

    // Lets real I/O run and virtual time pass until `done` holds (or `limit` of virtual time).
    bool advanceUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(30)) {
        for (Duration passed{0}; passed < limit; passed += Duration(100)) {
            if (done())
                return true;
            processEvents(15);
            if (done())
                return true;
            manual.advance(Duration(100));
        }
        return done();
    }
};
