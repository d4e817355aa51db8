/*
 * Gives each connection state its fixed diagnostic name.
 */
#include "printers/roredi_connection_state.h"

QString rorediConnectionStateName(RorediConnectionState state) {
    switch (state) {
    case RorediConnectionState::offline:
        return QStringLiteral("offline");
    case RorediConnectionState::lanOnly:
        return QStringLiteral("lanOnly");
    case RorediConnectionState::online:
        return QStringLiteral("online");
    }
    // Reached only for a value outside the three enumerators.
    return QStringLiteral("offline");
}
