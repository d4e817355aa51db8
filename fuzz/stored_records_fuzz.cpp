// Stored settings as an administrator may hand-edit them: the printer list and the remembered LAN
// credentials. Whatever is read must save again.
#include <QByteArray>

#include "core/json.h"
#include "core/printer_config.h"
#include "core/saved_lan_credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const Json parsed = parseJsonOrDiscarded(text);
    if (parsed.is_discarded())
        return 0;
    const Json items = parsed.is_array() ? parsed : Json::array({parsed});
    for (const Json& item : items) {
        if (!item.is_object())
            continue;
        try {
            const PrinterConfig config = PrinterConfig::fromJson(item);
            (void)dumpJsonText(config.toJson());
        } catch (const std::exception&) {
            // A refused record is a fine outcome; a crash is not.
        }
        try {
            (void)SavedLanCredential::fromJson(item);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
