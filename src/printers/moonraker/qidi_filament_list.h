#pragma once

#include <QMap>
#include <QString>

// QIDI's filament list (officiall_filas_list.cfg in the printer's config folder): filament
// numbers to type names and colour numbers to colours ("#" and six upper-case hex digits).
struct QidiFilamentList {
    QMap<int, QString> types;
    QMap<int, QString> colors;

    // Reads the INI-style text: "[fila<n>]" sections with "type = …", and "[colordict]" with
    // "<n> = #RRGGBB". Anything else is ignored.
    static QidiFilamentList parse(const QString& text);

    bool operator==(const QidiFilamentList&) const = default;
};
