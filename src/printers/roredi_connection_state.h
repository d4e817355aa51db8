#pragma once

#include <QString>

// How far a printer is connected, in increasing order.
enum class RorediConnectionState {
    offline, // the LAN link to the printer is down
    lanOnly, // the LAN link is up; the cloud link is not
    online,  // both links are up
};

// The value's name ("offline", "lanOnly", "online"), for diagnostics.
QString rorediConnectionStateName(RorediConnectionState state);
