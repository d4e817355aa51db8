// Printer reports over MQTT: parsed, merged into the running snapshot, and mapped for the cloud.
// The input is a sequence of reports separated by NUL bytes, so merges over time are exercised.
#include <QByteArray>
#include <QDateTime>

#include "core/json.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_status_mapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QDateTime now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    BambuPrinterSnapshot snapshot;
    for (const QByteArray& payload : input.split('\0')) {
        Json report = parseJsonOrDiscarded(payload);
        if (report.is_discarded())
            continue;
        if (auto part = BambuPrinterSnapshot::parse(std::move(report), now))
            snapshot.mergeFrom(std::move(*part));
        (void)BambuStatusMapper::toRuntime(snapshot, now, QStringLiteral("job-1"));
        (void)BambuStatusMapper::toOstrelStatus(QStringLiteral("SERIAL"), snapshot, QStringLiteral("job-1"),
                                                now);
        (void)BambuStatusMapper::toStatusUpdate(QStringLiteral("SERIAL"), snapshot, std::nullopt,
                                                std::nullopt);
    }
    return 0;
}
