/*
 * Factories for the two states that carry only a kind and a summary, with no detail or hint.
 */
#include "printers/camera_health.h"

CameraHealth CameraHealth::ok() {
    return CameraHealth{CameraIssueKind::none, QStringLiteral("Camera OK"), QString(), QString()};
}

CameraHealth CameraHealth::probing() {
    return CameraHealth{CameraIssueKind::probing, QStringLiteral("Checking camera\u2026"), QString(),
                        QString()};
}
