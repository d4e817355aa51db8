#pragma once

#include "core/json.h"

// Whether a cloud print command asks for the printer's multi-material unit: yes unless its "ams"
// is an empty list or an object whose own "ams" is false (no "ams" at all also means yes).
bool printMessageUsesSlotUnit(const Json& job);
