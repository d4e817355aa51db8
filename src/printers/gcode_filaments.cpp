#include "printers/gcode_filaments.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <cstring>

#include "core/roredi_error.h"
#include "printers/gcode_filament_scanner.h"

namespace {

constexpr qsizetype kBlock = 1 << 20;
// A line longer than this is cut into pieces of this size, so that memory stays bounded
// whatever the file holds.
constexpr qsizetype kMaxLine = 1 << 20;

struct ScanOutcome {
    GcodeFilaments filaments;
    QString error;
};

ScanOutcome scanOutcome(const QString& path) {
    try {
        return ScanOutcome{GcodeFilaments::scanFile(path), QString()};
    } catch (const RorediError& e) {
        return ScanOutcome{GcodeFilaments(), e.message()};
    } catch (const std::exception& e) {
        return ScanOutcome{GcodeFilaments(), QString::fromUtf8(e.what())};
    }
}

} // namespace

GcodeFilaments GcodeFilaments::scanFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RorediError(QStringLiteral("Cannot read G-code file %1: %2").arg(path, file.errorString()));
    GcodeFilamentScanner scanner;
    // [0, carry) holds the unfinished last line of the previous block.
    QByteArray buffer(kBlock + kMaxLine, Qt::Uninitialized);
    qsizetype carry = 0;
    while (true) {
        const qint64 got = file.read(buffer.data() + carry, kBlock);
        if (got < 0)
            throw RorediError(QStringLiteral("Cannot read G-code file %1: %2").arg(path, file.errorString()));
        const char* data = buffer.constData();
        const qsizetype filled = carry + got;
        if (got == 0) {
            scanner.addText(data, filled);
            break;
        }
        // Feed the complete lines; keep the rest for the next block.
        const char* lastBreak = nullptr;
        for (qsizetype i = filled; i > carry; --i) {
            const char c = data[i - 1];
            if (c == '\n' || c == '\r') {
                lastBreak = data + i - 1;
                break;
            }
        }
        if (!lastBreak) {
            if (filled >= kMaxLine) {
                scanner.addText(data, filled);
                carry = 0;
            } else {
                carry = filled;
            }
            continue;
        }
        // A "\r" at the very end may be the first half of "\r\n": harmless, it only adds an
        // empty line.
        scanner.addText(data, lastBreak - data);
        const qsizetype rest = filled - (lastBreak + 1 - data);
        if (rest >= kMaxLine) {
            scanner.addText(lastBreak + 1, rest);
            carry = 0;
        } else {
            std::memmove(buffer.data(), lastBreak + 1, static_cast<size_t>(rest));
            carry = rest;
        }
    }
    return scanner.result();
}

QCoro::Task<GcodeFilaments> GcodeFilaments::fromFile(QString path) {
    // The future is a named local: a temporary inside a co_await expression is not safe with
    // this compiler.
    QFuture<ScanOutcome> scan = QtConcurrent::run(scanOutcome, path);
    const ScanOutcome outcome = co_await scan;
    if (!outcome.error.isNull())
        throw RorediError(outcome.error);
    co_return outcome.filaments;
}

GcodeFilaments GcodeFilaments::parseLines(const QStringList& lines) {
    GcodeFilamentScanner scanner;
    for (const QString& line : lines) {
        const QByteArray utf8 = line.toUtf8();
        scanner.addText(utf8.constData(), utf8.size());
    }
    return scanner.result();
}
