// Printer reports over MQTT: read by the fast reader and, as a reference, through a JSON tree;
// both are merged into a running snapshot and mapped for the cloud, and the two must agree. The
// input is a sequence of reports separated by NUL bytes, so merges over time are exercised.
#include <QByteArray>
#include <QDateTime>

#include <cstdio>
#include <cstdlib>

#include "core/json.h"
#include "core/manual_clock.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_report_reader.h"
#include "printers/bambu/bambu_status_mapper.h"

namespace {

Json mapped(const BambuPrinterSnapshot& snapshot, const QDateTime& now) {
    return Json::array(
        {BambuStatusMapper::toOstrelStatus(QStringLiteral("SERIAL"), snapshot, QStringLiteral("job-1"), now),
         BambuStatusMapper::toStatusUpdate(QStringLiteral("SERIAL"), snapshot, std::nullopt, std::nullopt)});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QDateTime now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    // The mapper reads the clock for elapsed times: a still clock makes both paths comparable.
    static ManualClock clock(now.addSecs(3600));
    static ManualClock::Scope installed(clock);
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    BambuPrinterSnapshot viaTree;
    BambuPrinterSnapshot viaReader;
    for (const QByteArray& payload : input.split('\0')) {
        Json report = parseJsonOrDiscarded(payload);
        std::optional<BambuPrinterSnapshot> treePart;
        if (!report.is_discarded())
            treePart = BambuPrinterSnapshot::parse(std::move(report), now);
        if (treePart)
            viaTree.mergeFrom(BambuPrinterSnapshot(*treePart));

        if (auto fast = BambuReportReader::read(payload, now, &viaReader)) {
            if (fast->snapshot)
                viaReader.mergeFrom(std::move(*fast->snapshot));
        } else if (treePart) {
            viaReader.mergeFrom(std::move(*treePart));
        }

        (void)BambuStatusMapper::toRuntime(viaTree, now, QStringLiteral("job-1"));
        // Comparing the trees is much cheaper than writing them out; the texts decide only when the
        // trees differ (a NaN is unequal to itself but writes the same).
        const Json expectedTree = mapped(viaTree, now);
        const Json actualTree = mapped(viaReader, now);
        if (expectedTree == actualTree)
            continue;
        const QString expected = dumpJsonText(expectedTree);
        const QString actual = dumpJsonText(actualTree);
        if (expected != actual) {
            std::fprintf(stderr, "fast reader differs from the JSON tree:\n%s\n%s\n", qPrintable(expected),
                         qPrintable(actual));
            std::abort();
        }
    }
    return 0;
}
