/*
 * Normalizes a model text and checks it against a fixed set of two-nozzle model names, also
 * accepting any normalized text containing "X2D", "H2D" or "H2C".
 */
#include "printers/bambu/bambu_dual_nozzle.h"

#include <QStringList>

QString BambuDualNozzle::normalizedModel(const QString& model) {
    QString out;
    out.reserve(model.size());
    for (QChar c : model) {
        if (c.isSpace() || c == u'-' || c == u'_')
            continue;
        out.append(c.toUpper());
    }
    return out;
}

bool BambuDualNozzle::isDualNozzleModel(const std::optional<QString>& model) {
    if (!model)
        return false;
    const QString m = normalizedModel(*model);
    if (m.isEmpty())
        return false;
    static const QStringList kModels{"H2D",      "H2DPRO",   "H2C",         "X2D",     "O1D",
                                     "O1E",      "O2D",      "O1C",         "O1C2",    "N6",
                                     "BAMBUX2D", "BAMBUH2D", "BAMBUH2DPRO", "BAMBUH2C"};
    // The substring checks also catch spellings outside the list; for example "x2d-pro" normalizes
    // to "X2DPRO", which is not listed but contains "X2D", so it counts as dual-nozzle.
    return kModels.contains(m) || m.contains(u"X2D") || m.contains(u"H2D") || m.contains(u"H2C");
}
