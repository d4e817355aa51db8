#pragma once

#include <QList>
#include <QString>

#include "core/json.h"
#include "printers/cloud_print_file.h"

// Turns a cloud print command into the ordered list of files a driver tries to download.
class CloudPrintFileResolver {
public:
    // Candidates from "gcodeFile", "gcode_file", "stlFile" and "stl_file", in this order; STL
    // files are dropped, so an STL-only command gives no candidate. Only http and https
    // addresses are accepted.
    static QList<CloudPrintFile> prusaCandidates(const Json& payload);
    // The candidates whose file name ends in ".gcode".
    static QList<CloudPrintFile> elegooCandidates(const Json& payload);
    // "text/x.gcode" for "gcode" and "bgcode" (with or without the dot, any letter case),
    // otherwise "application/octet-stream".
    static QString contentTypeForExtension(const QString& extension);
};
