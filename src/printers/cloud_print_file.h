#pragma once

#include <QString>

// One candidate file of a cloud print command.
struct CloudPrintFile {
    // The download address, trimmed, as given by the cloud.
    QString url;
    // The payload key it came from ("gcodeFile", "gcode_file", "stlFile" or "stl_file"); logged
    // instead of the address.
    QString sourceKey;
    // The safe local file name.
    QString fileName;
    // "text/x.gcode" for .gcode and .bgcode names, otherwise "application/octet-stream".
    QString contentType;

    bool operator==(const CloudPrintFile&) const = default;
};
