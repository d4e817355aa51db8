/*
 * Turns the AMS part of a status message into a list with one object per AMS unit, for callers
 * that want every field as text. Units and trays that are not objects are skipped. Each unit field
 * except extruder_id passes through textOr, so missing values get defaults ("0", "0.0" or ""). No
 * list is returned when there is no unit array or when every entry was skipped.
 */
#include "printers/bambu/bambu_ams_status.h"

#include "printers/bambu/bambu_printer_snapshot.h"

namespace {

// A missing key and a present value that jsonValueText cannot turn into text both give the
// fallback.
Json textOr(const Json& object, const char* key, const char* fallback) {
    auto it = object.find(key);
    if (it == object.end())
        return Json(fallback);
    auto text = jsonValueText(*it);
    return text ? jsonValue(*text) : Json(fallback);
}

} // namespace

std::optional<Json> BambuAmsStatus::toOstrelAmsList(const std::optional<Json>& amsRoot) {
    if (!amsRoot || !amsRoot->is_object())
        return std::nullopt;
    auto units = amsRoot->find("ams");
    if (units == amsRoot->end() || !units->is_array() || units->empty())
        return std::nullopt;
    Json list = Json::array();
    for (const Json& unit : *units) {
        if (!unit.is_object())
            continue;
        Json out = Json::object();
        out["id"] = textOr(unit, "id", "0");
        out["humidity"] = textOr(unit, "humidity", "0");
        out["temp"] = textOr(unit, "temp", "0.0");
        out["info"] = textOr(unit, "info", "");
        // Copied unchanged and only when present, unlike the fields above, which always appear.
        if (auto ext = unit.find("extruder_id"); ext != unit.end())
            out["extruder_id"] = *ext;
        Json trays = Json::array();
        if (auto t = unit.find("tray"); t != unit.end() && t->is_array()) {
            for (const Json& tray : *t) {
                if (!tray.is_object())
                    continue;
                Json o = Json::object();
                for (const char* key :
                     {"id", "tag_uid", "tray_info_idx", "tray_type", "tray_sub_brands", "tray_color"})
                    o[key] = textOr(tray, key, "");
                trays.push_back(std::move(o));
            }
        }
        out["tray"] = std::move(trays);
        list.push_back(std::move(out));
    }
    // Reached when every entry of "ams" was a non-object; callers then see the same result as for
    // no AMS at all.
    if (list.empty())
        return std::nullopt;
    return list;
}
