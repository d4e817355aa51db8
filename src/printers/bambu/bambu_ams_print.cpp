/*
 * Turns a cloud print message into the two AMS mappings a print command carries: a flat
 * per-filament list (amsMapping) and a list of ams_id/slot_id objects (amsMapping2).
 * mappingForPrint is the entry point; it reads trays and extruder hints from the message and
 * converts between the two forms with the legacy helpers. In the flat form an AMS tray is ams × 4
 * + slot, 254 and 255 are external spools, and -1 is unused. An extruder_id field is written only
 * for dual-nozzle models.
 */
#include "printers/bambu/bambu_ams_print.h"

#include <algorithm>

#include "printers/bambu/bambu_dual_nozzle.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/cloud_slot_request.h"

namespace {

std::optional<int> intOf(const Json& value) {
    auto v = BambuValues::readInt(value);
    if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return std::nullopt;
    return static_cast<int>(*v);
}

// The first of `keys` whose value reads as an integer.
std::optional<int> firstInt(const Json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = object.find(key);
        if (it == object.end())
            continue;
        if (auto v = intOf(*it))
            return v;
    }
    return std::nullopt;
}

std::optional<int> trayExtruder(const Json& tray) {
    const Json* v = BambuValues::firstPresent(tray, {"extruder_id", "extruderId", "extruder"});
    return v ? BambuAmsPrint::parseExtruder(*v) : std::nullopt;
}

// The 255/255 pair marks an unused filament; legacyMappingFromMapping2 reads it back as -1.
Json emptySlot() {
    return Json{{"ams_id", 255}, {"slot_id", 255}};
}

std::optional<int> extruderIn(const Json& source) {
    if (!source.is_object())
        return std::nullopt;
    const Json* v = BambuValues::firstPresent(
        source, {"nozzle", "extruder", "extruder_id", "extruderId", "nozzle_id", "nozzleId"});
    if (v) {
        if (auto e = BambuAmsPrint::parseExtruder(*v))
            return e;
    }
    // Falls back to the first entry of a nozzle mapping array when no single extruder key parses.
    for (const char* key : {"nozzle_mapping", "nozzleMapping"}) {
        auto it = source.find(key);
        if (it != source.end() && it->is_array() && !it->empty())
            return BambuAmsPrint::parseExtruder(it->front());
    }
    return std::nullopt;
}

} // namespace

bool BambuAmsPrint::useAmsFromPrintMessage(const Json& job) {
    return cloudPrintUsesFilamentChanger(job);
}

std::vector<Json> BambuAmsPrint::extractTrays(const Json& job) {
    std::vector<Json> trays;
    if (!job.is_object())
        return trays;
    auto ams = job.find("ams");
    if (ams == job.end())
        return trays;
    const Json* list = nullptr;
    // An ams array is taken as the tray list as it stands; an ams object is searched for a tray
    // list only when the message asks for the filament changer.
    if (ams->is_array()) {
        list = &*ams;
    } else if (ams->is_object() && useAmsFromPrintMessage(job)) {
        for (const char* key : {"ams_tray", "amsTray"}) {
            auto it = ams->find(key);
            if (it != ams->end() && it->is_array()) {
                list = &*it;
                break;
            }
        }
    }
    if (!list)
        return trays;
    for (const Json& t : *list) {
        if (t.is_object())
            trays.push_back(t);
    }
    return trays;
}

std::optional<int> BambuAmsPrint::parseExtruder(const Json& value) {
    if (value.is_string()) {
        // Names are matched trimmed and case-insensitively: left, deputy or l mean extruder 1;
        // right, main or r mean extruder 0.
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed().toLower();
        if (text == u"left" || text == u"deputy" || text == u"l")
            return 1;
        if (text == u"right" || text == u"main" || text == u"r")
            return 0;
    }
    if (!value.is_string() && !value.is_number())
        return std::nullopt;
    auto n = BambuValues::readInt(value);
    // Numbers and other strings are read as integers: 0 or 255 give extruder 0, and 1 or 254 give
    // extruder 1. An unreadable value leaves n empty and matches neither.
    if (n == 0 || n == 255)
        return 0;
    if (n == 1 || n == 254)
        return 1;
    return std::nullopt;
}

std::optional<int> BambuAmsPrint::explicitExtruderFromPrintMessage(const Json& job) {
    if (!job.is_object())
        return std::nullopt;
    if (auto e = extruderIn(job))
        return e;
    auto ams = job.find("ams");
    if (ams != job.end()) {
        if (auto e = extruderIn(*ams))
            return e;
    }
    for (const Json& tray : extractTrays(job)) {
        if (auto e = trayExtruder(tray))
            return e;
    }
    return std::nullopt;
}

int BambuAmsPrint::preferredExtruderFromPrintMessage(const Json& job) {
    return explicitExtruderFromPrintMessage(job).value_or(0);
}

Json BambuAmsPrint::trayToAmsSlot(const Json& tray, bool dualNozzle, int defaultExtruder) {
    const int slot = firstInt(tray, {"id", "slot_id", "amsTrayId"}).value_or(0);
    const int ams = firstInt(tray, {"ams_id", "amsId"}).value_or(0);
    const int extruder = trayExtruder(tray).value_or(defaultExtruder);
    Json out;
    // Example: {"ams_id":1,"id":2} gives ams 1, slot 2. An id or ams_id of 254 or more means an
    // external spool: ams_id 254 for extruder 1 on a dual-nozzle model, else 255, always with slot
    // 0.
    if (ams < 254 && slot < 254)
        out = Json{{"ams_id", ams}, {"slot_id", slot}};
    else
        out = Json{{"ams_id", dualNozzle && extruder == 1 ? 254 : 255}, {"slot_id", 0}};
    if (dualNozzle)
        out["extruder_id"] = extruder;
    return out;
}

int BambuAmsPrint::legacySlotIndexFromTray(const Json& tray) {
    // Example: ams 1, slot 2 gives 1 × 4 + 2 = 6; an external spool gives its ams_id instead.
    const Json slot = trayToAmsSlot(tray, false, 0);
    const int ams = slot["ams_id"].get<int>();
    return ams >= 254 ? ams : ams * 4 + slot["slot_id"].get<int>();
}

QList<int> BambuAmsPrint::padLegacyMapping(const Json& list) {
    QList<int> out;
    if (list.is_array()) {
        // Entries that are not integers become -1. The list is then padded with -1 or cut to
        // exactly four; for example [3, "x"] gives [3, -1, -1, -1].
        for (const Json& v : list)
            out.append(intOf(v).value_or(-1));
    }
    while (out.size() < 4)
        out.append(-1);
    return out.mid(0, 4);
}

QList<int> BambuAmsPrint::mappingFromPrintMessage(const Json& job) {
    if (job.is_object()) {
        // An explicit mapping wins; an empty one falls through to the trays.
        for (const char* key : {"ams_mapping", "amsMapping"}) {
            auto it = job.find(key);
            if (it != job.end() && it->is_array() && !it->empty())
                return padLegacyMapping(*it);
        }
    }
    const std::vector<Json> trays = extractTrays(job);
    if (!trays.empty()) {
        Json legacy = Json::array();
        for (const Json& t : trays)
            legacy.push_back(legacySlotIndexFromTray(t));
        return padLegacyMapping(legacy);
    }
    // With the filament changer but no mapping or trays, filament 1 goes to the first tray.
    // Without the changer, the single entry 255 stands for the external spool.
    if (useAmsFromPrintMessage(job))
        return {0, -1, -1, -1};
    return {255};
}

Json BambuAmsPrint::legacyIndexToSlot(int n, int extruder, bool dualNozzle) {
    if (n < 0)
        return emptySlot();
    if (n < 254) {
        Json out{{"ams_id", n / 4}, {"slot_id", n % 4}};
        if (dualNozzle)
            out["extruder_id"] = extruder;
        return out;
    }
    if (!dualNozzle)
        return Json{{"ams_id", 255}, {"slot_id", 0}};
    // External spools ignore the extruder argument: 254 belongs to extruder 1, and anything above
    // it to extruder 0.
    if (n == 254)
        return Json{{"ams_id", 254}, {"slot_id", 0}, {"extruder_id", 1}};
    return Json{{"ams_id", 255}, {"slot_id", 0}, {"extruder_id", 0}};
}

Json BambuAmsPrint::mapping2FromLegacy(const QList<int>& legacy, int extruder, bool dualNozzle, int count) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i)
        out.push_back(i < legacy.size() ? legacyIndexToSlot(legacy[i], extruder, dualNozzle) : emptySlot());
    return out;
}

QList<int> BambuAmsPrint::legacyMappingFromMapping2(const Json& mapping2) {
    QList<int> out;
    if (!mapping2.is_array())
        return out;
    for (const Json& entry : mapping2) {
        // A missing ams_id or slot_id reads as 255, so a non-object entry, or a 255/255 pair,
        // becomes -1.
        const int ams = entry.is_object() ? firstInt(entry, {"ams_id"}).value_or(255) : 255;
        const int slot = entry.is_object() ? firstInt(entry, {"slot_id"}).value_or(255) : 255;
        if (ams == 255 && slot == 255)
            out.append(-1);
        else
            out.append(ams < 254 ? ams * 4 + slot : ams);
    }
    return out;
}

QList<int> BambuAmsPrint::wireFlatMapping(const QList<int>& list) {
    QList<int> out;
    out.reserve(list.size());
    for (int v : list)
        out.append(v < 0 || v > 253 ? -1 : v);
    return out;
}

QList<int> BambuAmsPrint::normalizeFilamentIds(const QList<int>& ids, int fallbackCount) {
    QList<int> out;
    for (int id : ids) {
        // Ids outside 1..16 are dropped, and order and duplicates are kept; [0, 3, 20] gives [3].
        // With no valid id and fallbackCount 2 the result is [1, 2].
        if (id >= 1 && id <= 16)
            out.append(id);
    }
    if (out.isEmpty()) {
        for (int i = 1; i <= fallbackCount; ++i)
            out.append(i);
    }
    return out;
}

BambuPrintAmsMapping BambuAmsPrint::mappingForPrint(const Json& job, const std::optional<QString>& model,
                                                    std::optional<int> sliceExtruder,
                                                    const QList<int>& filamentIds,
                                                    const QList<int>& slotExtruders) {
    const bool dual = BambuDualNozzle::isDualNozzleModel(model);
    const bool useAms = useAmsFromPrintMessage(job);
    // An extruder given by the slicer is used only on dual-nozzle models; otherwise the message's
    // hint is used, defaulting to 0.
    const int extruder = dual && sliceExtruder ? *sliceExtruder : preferredExtruderFromPrintMessage(job);
    BambuPrintAmsMapping result;
    result.useAms = useAms;
    if (useAms) {
        const std::vector<Json> trays = extractTrays(job);
        const QList<int> ids = normalizeFilamentIds(filamentIds, static_cast<int>(trays.size()));
        QList<int> legacy;
        // ids is empty only when no filament id is valid and the message lists no trays. In that
        // case the message's own mapping is used, and this guard keeps max_element below away from
        // an empty list.
        if (ids.isEmpty()) {
            legacy = mappingFromPrintMessage(job);
            result.amsMapping2 = mapping2FromLegacy(legacy, extruder, dual, static_cast<int>(legacy.size()));
        } else {
            Json mapping2 = Json::array();
            const int count = *std::max_element(ids.begin(), ids.end());
            for (int i = 0; i < count; ++i)
                mapping2.push_back(emptySlot());
            if (!trays.empty()) {
                // Filament ids and trays are paired by position: ids [1, 3] with trays t0 and t1
                // give [slot(t0), empty, slot(t1)]. Extra ids or extra trays are left out.
                for (qsizetype i = 0; i < ids.size() && i < static_cast<qsizetype>(trays.size()); ++i)
                    mapping2[ids[i] - 1] = trayToAmsSlot(trays[i], dual, extruder);
            } else {
                for (int id : ids) {
                    // Without trays, every filament is sent to the first tray of the first unit.
                    Json slot{{"ams_id", 0}, {"slot_id", 0}};
                    if (dual)
                        slot["extruder_id"] = extruder;
                    mapping2[id - 1] = slot;
                }
            }
            legacy = legacyMappingFromMapping2(mapping2);
            result.amsMapping2 = mapping2;
        }
        result.amsMapping = wireFlatMapping(legacy);
        return result;
    }
    // The fallback count of 1 keeps ids non-empty, so max_element below always has an element.
    const QList<int> ids = normalizeFilamentIds(filamentIds, 1);
    Json mapping2 = Json::array();
    const int count = *std::max_element(ids.begin(), ids.end());
    for (int i = 0; i < count; ++i)
        mapping2.push_back(emptySlot());
    for (int id : ids) {
        // A per-slot extruder from slotExtruders applies only on dual-nozzle models and only when
        // it is not negative; otherwise the print's extruder is used.
        int e = dual && id - 1 < slotExtruders.size() ? slotExtruders[id - 1] : -1;
        if (e < 0)
            e = extruder;
        Json slot{{"ams_id", e == 1 ? 254 : 255}, {"slot_id", 0}};
        if (dual)
            slot["extruder_id"] = e;
        mapping2[id - 1] = slot;
    }
    // Every entry here is an external spool or empty, so the flat mapping comes out all -1.
    result.amsMapping = wireFlatMapping(legacyMappingFromMapping2(mapping2));
    result.amsMapping2 = mapping2;
    return result;
}
