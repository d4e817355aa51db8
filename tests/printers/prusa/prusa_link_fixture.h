#pragma once

#include "support/fake_prusa_link.h"
#include "support/peer_clock_fixture.h"

inline const QString kPrusaSecret = QStringLiteral("pl-Secret-4242");

// The fake PrusaLink on loopback with virtual time for the bridge's timers. The peer must never
// report a leaked secret, and no log line may hold the secret.
struct PrusaLinkFixture : PeerClockFixture<FakePrusaLink> {
    PrusaLinkFixture() : PeerClockFixture(kPrusaSecret) {}

    QString addPrinter(const char* id, const char* auth, Json extra = Json::object()) {
        extra["id"] = id;
        extra["auth"] = auth;
        extra["key"] = toStd(kPrusaSecret);
        return peer.addPrinter(extra);
    }
};
