// FTP control-channel replies from the printer, fed in arbitrary chunks. The first byte picks the
// chunk size, so replies split across reads are exercised.
#include <QByteArray>

#include "printers/bambu/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    FtpReplyReader reader;
    try {
        for (qsizetype at = 0; at < input.size(); at += chunk) {
            reader.feed(input.mid(at, chunk));
            while (const auto reply = reader.take())
                (void)reply->isPositive();
        }
    } catch (const FtpFormatError&) {
        // A line that is not a reply ends the connection; nothing more to read.
    }
    (void)reader.hasPartial();
    return 0;
}
