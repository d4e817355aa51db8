#pragma once

#include <QString>

#include "printers/camera_issue_kind.h"

// The condition of a printer's camera as shown to the user.
struct CameraHealth {
    CameraIssueKind kind = CameraIssueKind::none;
    QString summary; // short text for the printers table
    QString detail;  // what caused it
    QString hint;    // what the user should do

    // The camera works: "Camera OK".
    static CameraHealth ok();
    // The camera is being checked: "Checking camera…".
    static CameraHealth probing();

    bool operator==(const CameraHealth&) const = default;
};
