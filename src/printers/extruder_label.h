#pragma once

#include <QString>

#include <optional>

// How an extruder number reads in print logs: 0 → "0/main-right", 1 → "1/deputy-left",
// none → "(none)", any other number → the number.
QString extruderLabel(std::optional<int> extruder);
