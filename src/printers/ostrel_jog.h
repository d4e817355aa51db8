#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

#include "core/json.h"

// Sends G-code text and completes when it was sent.
using GcodeSender = std::function<QCoro::Task<void>(QString gcode)>;

// Carries out one of Ostrel Cloud's jog requests by sending G-code through `send`:
//   {"command": "jog", "x", "y", "z"}  → G91, G0 X.. Y.. Z.. F6000, G90
//   {"command": "home", "axes": [...]} → G28 with the axes (X Y Z when no list is given)
//   {"command": "feedrate", "factor"}  → M220 S<factor × 100>
//   {"command": "extrude", "amount"}   → G91, G0 E.. F300, G90
// Any other request sends nothing and completes at once.
QCoro::Task<void> applyOstrelJog(GcodeSender send, Json jog);

// The jog request's G-code text (lines ending in "\n"), or an empty text for an unknown request.
QString ostrelJogGcode(const Json& jog);

// A jog number as G-code writes it: fixed notation, shortest form, at least one digit after the
// point (1 → "1.0", 0.1 → "0.1", -5 → "-5.0").
QString jogNumberText(double value);
