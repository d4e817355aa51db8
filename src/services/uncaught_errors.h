#pragma once

#include <exception>

// Installs the process-wide handlers for errors that no code caught: Qt's critical messages
// and std::terminate. Call once, early in main().
void installUncaughtErrorHandlers();

// Logs an error that escaped an event handler ("Uncaught Qt error: ...") so the process goes on.
void reportUncaughtEventError(std::exception_ptr error);
