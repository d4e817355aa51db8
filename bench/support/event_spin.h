#pragma once

#include <functional>

// Runs the event loop (sleeping while idle, looking at `done` at least every 50 ms) until `done`
// or `timeoutMs`; returns `done()`.
bool spin(const std::function<bool()>& done, int timeoutMs);
// Runs the event loop for `ms` without waking it for anything of its own.
void runFor(int ms);
