#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <cstdint>

#include "printers/gcode_filaments.h"

// The line scanner behind GcodeFilaments. Text is UTF-8 bytes (malformed sequences cannot match
// anything it looks for); the scanner keeps only the sets of used tools and the colour and
// material maps.
class GcodeFilamentScanner {
public:
    // Scans text made of whole lines (broken by "\n", "\r\n" or "\r"); the last line needs no
    // break.
    void addText(const char* data, qsizetype length);
    GcodeFilaments result() const;

    // Tools are numbered 0…15; higher numbers are not counted.
    static constexpr int maxTools = 16;

private:
    void _comment(const char* data, qsizetype length);

    uint32_t _toolWords = 0;  // tools named by tool changes (bit per tool)
    uint32_t _usageTools = 0; // tools with a positive "filament used [mm]" entry
    QMap<int, QString> _colors;
    QMap<int, QString> _materials;
};
