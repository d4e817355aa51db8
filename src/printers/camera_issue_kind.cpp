/*
 * Maps each issue kind to its enumerator name as text.
 */
#include "printers/camera_issue_kind.h"

QString cameraIssueKindName(CameraIssueKind kind) {
    switch (kind) {
    case CameraIssueKind::none:
        return QStringLiteral("none");
    case CameraIssueKind::probing:
        return QStringLiteral("probing");
    case CameraIssueKind::liveviewOff:
        return QStringLiteral("liveviewOff");
    case CameraIssueKind::captureFailed:
        return QStringLiteral("captureFailed");
    case CameraIssueKind::missingAccessCode:
        return QStringLiteral("missingAccessCode");
    case CameraIssueKind::modelUnknown:
        return QStringLiteral("modelUnknown");
    case CameraIssueKind::ffmpegMissing:
        return QStringLiteral("ffmpegMissing");
    case CameraIssueKind::other:
        return QStringLiteral("other");
    }
    // Reached only by a value outside the enumeration, such as a cast integer, which is named
    // "other".
    return QStringLiteral("other");
}
