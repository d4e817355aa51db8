#pragma once

#include <QString>

// What is wrong with a printer's camera, if anything.
enum class CameraIssueKind {
    none,
    probing,
    liveviewOff,
    captureFailed,
    missingAccessCode,
    modelUnknown,
    ffmpegMissing,
    other,
};

// The value's name ("none", "liveviewOff", ...), for diagnostics.
QString cameraIssueKindName(CameraIssueKind kind);
