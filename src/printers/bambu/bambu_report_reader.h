#pragma once

#include <QByteArray>
#include <QDateTime>

#include <optional>

#include "core/json.h"
#include "printers/bambu/bambu_printer_snapshot.h"

// Reads one report payload without building the JSON tree of the whole report: a validating
// parse into a reusable buffer, then only the values the client uses become `Json` or snapshot
// fields. Gives the same results as parsing the payload into `Json` and handing that to
// BambuPrinterSnapshot::parse and the client's other readers, for any payload it accepts.
class BambuReportReader {
public:
    struct Report {
        // The parts of the report read by the info block, the Developer Mode detector (except
        // for its probe decision, which counts the keys of "print") and the nozzle rack: the
        // top-level "info" and "fun"; "print" when it is not an object, else its "fun", "hms",
        // "result", "reason", "sequence_id", "command" and "device".
        Json control = Json::object();
        // BambuPrinterSnapshot::parse of the report, with one difference: AMS trays and an AMS
        // root equal to those of the `base` given to read() are left out, so that merging the
        // result into `base` gives the same snapshot without copying them again.
        std::optional<BambuPrinterSnapshot> snapshot;
    };

    // Nothing when the payload is not a JSON object in valid UTF-8, holds what this parse
    // refuses although `Json` reads it (an integer beyond 64 bits, a byte order mark, nesting
    // deeper than 1024), or is larger than maxPayload: the caller then parses it as `Json`,
    // which decides.
    // `base` is the snapshot the result will be merged into (or null); `now` feeds the elapsed
    // time derived from "gcode_start_time". The parse buffer is shared by every client on the
    // thread: the result owns everything it holds.
    // Reports are a few KB; the shared parse buffer keeps the size of the largest it has read.
    static constexpr qsizetype maxPayload = 256 * 1024;

    static std::optional<Report> read(const QByteArray& payload, const QDateTime& now,
                                      const BambuPrinterSnapshot* base = nullptr);
};
