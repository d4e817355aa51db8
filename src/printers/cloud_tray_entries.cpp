/*
 * Pulls tray entries from the payload's "ams" value. objectsOf keeps only object items, so stray
 * numbers or strings in a list never reach callers.
 */
#include "printers/cloud_tray_entries.h"

namespace {

QList<Json> objectsOf(const Json& list) {
    QList<Json> result;
    for (const auto& item : list)
        if (item.is_object())
            result.append(item);
    return result;
}

} // namespace

QList<Json> cloudTrayEntries(const Json& payload) {
    if (!payload.is_object())
        return {};
    auto ams = payload.find("ams");
    if (ams == payload.end())
        return {};
    if (ams->is_array())
        return objectsOf(*ams);
    if (!ams->is_object())
        return {};
    auto flag = ams->find("ams");
    if (flag != ams->end() && flag->is_boolean() && !flag->get<bool>())
        return {};
    // The first of the two keys that holds a list wins; a key whose value is not a list is passed
    // over.
    for (const char* key : {"ams_tray", "amsTray"}) {
        auto list = ams->find(key);
        if (list != ams->end() && list->is_array())
            return objectsOf(*list);
    }
    return {};
}
