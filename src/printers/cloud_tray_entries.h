#pragma once

#include <QList>

#include "core/json.h"

// The tray entries of a cloud print command, as the cloud chose them: when "ams" is a list, its
// objects; when "ams" is an object whose own "ams" is not false, the objects of its list
// "ams_tray" (else "amsTray"); otherwise none. Order is kept.
QList<Json> cloudTrayEntries(const Json& payload);
