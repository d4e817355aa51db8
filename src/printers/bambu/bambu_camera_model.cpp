/*
 * Decides from a reported model string whether a Bambu printer offers the RTSP camera, and maps
 * that answer to a camera port. Exact model codes are checked first, then family names; any other
 * model falls to the chamber-image port.
 */
#include "printers/bambu/bambu_camera_model.h"

#include <QRegularExpression>
#include <QStringList>

bool BambuCameraModel::supportsRtsp(const std::optional<QString>& model) {
    if (!model)
        return false;
    const QString upper = model->trimmed().toUpper();
    if (upper.isEmpty())
        return false;
    static const QStringList codes{
        QStringLiteral("BL-P001"), QStringLiteral("BL-P002"), QStringLiteral("C13"),  QStringLiteral("N6"),
        QStringLiteral("O1D"),     QStringLiteral("O1C"),     QStringLiteral("O1C2"), QStringLiteral("O1S"),
        QStringLiteral("O1E"),     QStringLiteral("O2D"),     QStringLiteral("N7"),
    };
    // Exact match only: "BL-P001" matches here, "BL-P001X" does not.
    if (codes.contains(upper))
        return true;
    static const QRegularExpression separators(QStringLiteral("[\\s_-]"));
    const QString compact = QString(upper).remove(separators);
    static const QStringList families{QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("H2"),
                                      QStringLiteral("P2")};
    // Either test is enough. "x1 carbon" upper-cases to "X1 CARBON", which starts with "X1".
    // "Bambu X-1" compacts to "BAMBUX1", which contains "X1".
    for (const QString& family : families)
        if (compact.contains(family) || upper.startsWith(family))
            return true;
    return false;
}

quint16 BambuCameraModel::cameraPort(const std::optional<QString>& model) {
    return supportsRtsp(model) ? rtspPort : chamberPort;
}
