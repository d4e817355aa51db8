#pragma once

#include "core/json.h"

// Whether a cloud print command asks for the printer's filament changer (AMS, Box, tool
// changer): false when "ams" is an object whose own "ams" is false, or an empty list; true
// otherwise, also when "ams" is absent.
bool cloudPrintUsesFilamentChanger(const Json& payload);
