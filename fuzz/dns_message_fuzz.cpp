// mDNS answers from anyone on the LAN.
#include <QByteArray>

#include "net/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray packet(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto message = DnsMessage::parse(packet)) {
        // What parses must write back out without tripping over itself.
        (void)DnsMessage::reply(message->records);
        (void)DnsMessage::query(message->questions);
    }
    return 0;
}
