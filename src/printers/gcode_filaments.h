#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// Which tools (extruders) a G-code file uses, and the colour and material of each.
struct GcodeFilaments {
    // The sorted distinct tool numbers the file uses; [0] when none was found.
    QList<int> tools;
    // Tool number → colour as "#" and six upper-case hexadecimal digits.
    QMap<int, QString> colors;
    // Tool number → material name as written (for example "PLA").
    QMap<int, QString> materials;

    // Streams the file line by line in constant memory, off the event loop thread. Raises
    // RorediError when the file cannot be read.
    static QCoro::Task<GcodeFilaments> fromFile(QString path);
    // The same scan, run on the calling thread (fromFile's worker; also used by the benchmark).
    static GcodeFilaments scanFile(const QString& path);
    static GcodeFilaments parseLines(const QStringList& lines);

    bool operator==(const GcodeFilaments&) const = default;
};
