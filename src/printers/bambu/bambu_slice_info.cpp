/*
 * Reads a sliced 3MF project's slice_info.config (XML scanned with regular expressions) and
 * project_settings.config (JSON) into a BambuSliceInfo, then answers plate, filament and extruder
 * questions from those texts and the archive's entry names. read() and fromTexts() only fill the
 * three fields, and each query parses the text again on every call, so nothing is cached.
 * plateSection() narrows the XML to the first plate element, which filamentIds() and
 * computeSlotExtruders() scan. plateId() falls back from plate attributes to an "index" metadata
 * value and then to the lowest plate G-code entry. slotExtruders() wraps the computation and turns
 * any std::exception into none; nozzleExtruderIds() and singleNozzleExtruder() build on its
 * result.
 */
#include "printers/bambu/bambu_slice_info.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/bambu/bambu_three_mf_archive.h"

namespace {

// The attribute texts of every `tag` tag in `text`.
QStringList tagAttributes(const QString& text, const QString& tag) {
    // The lookahead needs whitespace, "/" or ">" after the tag name, so "filament" does not match
    // a longer tag name that starts with it. The capture runs to the first ">" and keeps a
    // self-closing "/": `<filament id="2" type="PLA"/>` yields ` id="2" type="PLA"/`.
    const QRegularExpression re(QStringLiteral("<%1(?=[\\s/>])([^>]*)>").arg(tag));
    QStringList out;
    for (auto it = re.globalMatch(text); it.hasNext();)
        out.append(it.next().captured(1));
    return out;
}

std::optional<QString> attribute(const QString& attributes, const QString& name) {
    // The name must start the text or follow whitespace, so "id" is not found inside "group_id".
    // Only double-quoted values match, and only the first occurrence counts.
    const QRegularExpression re(QStringLiteral("(?:^|\\s)%1\\s*=\\s*\"([^\"]*)\"").arg(name));
    auto m = re.match(attributes);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1);
}

std::optional<int> intAttribute(const QString& attributes, const QString& name) {
    auto text = attribute(attributes, name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // Surrounding spaces are trimmed, so " 3 " reads as 3. Non-numeric text gives none rather than
    // 0.
    const int v = text->trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

std::optional<int> toInt(const Json& value) {
    auto v = BambuValues::readInt(value);
    // Values outside the int range give none instead of being truncated.
    if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return std::nullopt;
    return static_cast<int>(*v);
}

// The setting as a list of integers; none unless it is a list whose items all read as integers.
std::optional<QList<int>> intListSetting(const Json& settings, const char* key) {
    // A missing key or a non-array gives none. An empty array gives an empty list.
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_array())
        return std::nullopt;
    QList<int> out;
    for (const Json& v : *it) {
        auto i = toInt(v);
        // One unreadable item rejects the whole list.
        if (!i)
            return std::nullopt;
        out.append(*i);
    }
    return out;
}

QString plateGcode(int n) {
    // The exact, case-sensitive entry name that _entries is checked against; for example, 2 gives
    // "Metadata/plate_2.gcode".
    return QStringLiteral("Metadata/plate_%1.gcode").arg(n);
}

} // namespace

BambuSliceInfo BambuSliceInfo::read(const QString& file) {
    BambuSliceInfo info;
    auto archive = BambuThreeMfArchive::open(file);
    // A file that is not a ZIP gives an empty info. BambuThreeMfRefused from open() or readText()
    // propagates to the caller.
    if (!archive)
        return info;
    info._entries = archive->entryNames();
    // Both capitalisations are tried, and the first present entry wins. Without either, the text
    // stays empty and every XML query finds nothing.
    info._sliceInfo =
        archive->readText({"Metadata/slice_info.config", "metadata/slice_info.config"}).value_or(QString());
    auto settings =
        archive->readText({"Metadata/project_settings.config", "metadata/project_settings.config"});
    if (settings) {
        Json parsed = parseJsonOrDiscarded(settings->toUtf8());
        // Settings that do not parse to a JSON object leave the default empty object in place.
        if (parsed.is_object())
            info._settings = std::move(parsed);
    }
    return info;
}

BambuSliceInfo BambuSliceInfo::fromTexts(const QString& sliceInfo, const Json& projectSettings,
                                         const QStringList& entryNames) {
    BambuSliceInfo info;
    info._sliceInfo = sliceInfo;
    // A non-object keeps the default empty object, so the key lookups in computeSlotExtruders()
    // simply find nothing.
    if (projectSettings.is_object())
        info._settings = projectSettings;
    info._entries = entryNames;
    return info;
}

QString BambuSliceInfo::plateSection() const {
    static const QRegularExpression kPlate(QStringLiteral("<plate(?=[\\s/>])"));
    auto m = kPlate.match(_sliceInfo);
    if (!m.hasMatch())
        return {};
    // The section runs from the opening "<plate" to just before the first "</plate>" after it. The
    // closing tag itself is excluded. Without a closing tag the section is empty.
    const qsizetype end = _sliceInfo.indexOf(QStringLiteral("</plate>"), m.capturedEnd());
    if (end < 0)
        return {};
    return _sliceInfo.mid(m.capturedStart(), end - m.capturedStart());
}

QList<int> BambuSliceInfo::filamentIds() const {
    QList<int> ids;
    for (const QString& attrs : tagAttributes(plateSection(), QStringLiteral("filament"))) {
        auto id = intAttribute(attrs, QStringLiteral("id"));
        // Ids outside 1..16 and repeats are skipped, and first appearance fixes the order: ids 3,
        // 1, 3 give [3, 1].
        if (id && *id >= 1 && *id <= 16 && !ids.contains(*id))
            ids.append(*id);
    }
    return ids;
}

int BambuSliceInfo::plateId() const {
    // Only the attributes of the first plate tag are consulted.
    const QStringList plates = tagAttributes(_sliceInfo, QStringLiteral("plate"));
    if (!plates.isEmpty()) {
        // Keys are tried in this order. A value n counts when plate n's G-code exists, or plate n
        // + 1's exists, which treats n as zero-based. Otherwise any n above 0 counts. For example,
        // index_id="0" with only Metadata/plate_1.gcode present returns 1. A 0 with neither entry
        // present moves on to the next key.
        for (const char* key : {"index_id", "plater_id", "plate_id", "id"}) {
            auto n = intAttribute(plates.front(), QString::fromLatin1(key));
            if (!n || *n < 0)
                continue;
            if (_entries.contains(plateGcode(*n)))
                return *n;
            if (_entries.contains(plateGcode(*n + 1)))
                return *n + 1;
            if (*n > 0)
                return *n;
        }
    }
    // Only the first metadata tag with key "index" is examined. The break stops the search there
    // even when its value is missing or not positive.
    for (const QString& attrs : tagAttributes(_sliceInfo, QStringLiteral("metadata"))) {
        if (attribute(attrs, QStringLiteral("key")) != QStringLiteral("index"))
            continue;
        auto n = intAttribute(attrs, QStringLiteral("value"));
        if (n && *n > 0)
            return *n;
        break;
    }
    // Matching is case-insensitive, so both "Metadata/" and "metadata/" names count. The anchors
    // require the whole entry name to match.
    static const QRegularExpression kGcode(QStringLiteral("^metadata/plate_(\\d+)\\.gcode$"),
                                           QRegularExpression::CaseInsensitiveOption);
    std::optional<int> smallest;
    for (const QString& name : _entries) {
        auto m = kGcode.match(name);
        bool ok = false;
        // Names that do not match, or digits that overflow int, leave ok false and are skipped.
        const int n = m.hasMatch() ? m.captured(1).toInt(&ok) : 0;
        if (ok && (!smallest || n < *smallest))
            smallest = n;
    }
    // Without any plate G-code entry the plate is 1.
    return smallest.value_or(1);
}

std::optional<BambuSlotExtruders> BambuSliceInfo::slotExtruders() const {
    // Any std::exception raised while computing yields none instead of propagating.
    try {
        return computeSlotExtruders();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<BambuSlotExtruders> BambuSliceInfo::computeSlotExtruders() const {
    const auto phys = intListSetting(_settings, "physical_extruder_map");
    // A result exists only when physical_extruder_map is a list of two or more integers. physAt
    // then reads that list by index, giving none when the index is out of range.
    if (!phys || phys->size() <= 1)
        return std::nullopt;
    auto physAt = [&](int index) -> std::optional<int> {
        if (index < 0 || index >= phys->size())
            return std::nullopt;
        return (*phys)[index];
    };
    const QString plate = plateSection();

    QMap<int, int> nozzles;
    // This builds nozzle id → zero-based extruder: `<nozzle id="0" extruder_id="2"/>` gives
    // nozzles[0] = 1. One malformed nozzle discards the whole map, and then group ids index the
    // physical map directly.
    for (const QString& attrs : tagAttributes(plate, QStringLiteral("nozzle"))) {
        auto id = intAttribute(attrs, QStringLiteral("id"));
        auto extruder = intAttribute(attrs, QStringLiteral("extruder_id"));
        if (!id || !extruder || *extruder < 1) {
            nozzles.clear();
            break;
        }
        nozzles[*id] = *extruder - 1;
    }

    // Each filament id is paired with its group_id, if it has one. Filaments without a readable id
    // are left out.
    QList<std::pair<int, std::optional<int>>> groups;
    for (const QString& attrs : tagAttributes(plate, QStringLiteral("filament"))) {
        if (auto id = intAttribute(attrs, QStringLiteral("id")))
            groups.append({*id, intAttribute(attrs, QStringLiteral("group_id"))});
    }

    BambuSlotExtruders result;
    const QList<int> nozzleValues = nozzles.values();
    // This is true when two nozzle ids map to the same extruder: {0→0, 1→0} has 1 distinct value
    // among 2 entries.
    result.nozzlesShareExtruder =
        !nozzles.isEmpty() && QSet<int>(nozzleValues.begin(), nozzleValues.end()).size() < nozzles.size();

    QList<int> used;
    // Index i counts as used when any "|"-separated part of item i has a non-empty count other
    // than "0" after "#": "a#0|b#2" is used, "a#0" is not, and "a" is not.
    auto stats = _settings.find("extruder_nozzle_stats");
    if (stats != _settings.end() && stats->is_array()) {
        for (std::size_t i = 0; i < stats->size(); ++i) {
            const QString text = jsonValueText((*stats)[i]).value_or(QString());
            for (const QString& part : text.split(u'|')) {
                const qsizetype hash = part.indexOf(u'#');
                const QString count = hash < 0 ? QString() : part.mid(hash + 1);
                if (!count.isEmpty() && count != u"0") {
                    used.append(static_cast<int>(i));
                    break;
                }
            }
        }
    }
    QSet<int> groupIds;
    for (const auto& [f, g] : groups) {
        if (g)
            groupIds.insert(*g);
    }

    QMap<int, int> values;
    // With exactly one used index and at most one group, every filament takes that index's
    // physical extruder.
    if (used.size() == 1 && groupIds.size() <= 1) {
        auto e = physAt(used.front());
        if (!e)
            return std::nullopt;
        for (const auto& [f, g] : groups)
            values[f] = *e;
    } else {
        // Otherwise each grouped filament maps its group id through nozzles, when that map exists,
        // and then through physAt. A group missing from nozzles, or an index out of range, makes
        // the whole result none.
        bool someWithoutGroup = false;
        for (const auto& [f, g] : groups) {
            if (!g) {
                someWithoutGroup = true;
                continue;
            }
            int index = *g;
            if (!nozzles.isEmpty()) {
                if (!nozzles.contains(*g))
                    return std::nullopt;
                index = nozzles[*g];
            }
            auto e = physAt(index);
            if (!e)
                return std::nullopt;
            values[f] = *e;
        }
        // A mix of grouped and ungrouped filaments is ambiguous and gives none.
        if (!values.isEmpty() && someWithoutGroup)
            return std::nullopt;
        if (values.isEmpty()) {
            // With no grouped filaments, entry k of filament_nozzle_map is slot k + 1: map [0, 1]
            // with physical map [1, 0] gives slot 1 → 1 and slot 2 → 0. Entries out of range leave
            // their slot unset.
            const auto map = intListSetting(_settings, "filament_nozzle_map");
            if (!map)
                return std::nullopt;
            for (qsizetype k = 0; k < map->size(); ++k) {
                if (auto e = physAt((*map)[k]))
                    values[static_cast<int>(k) + 1] = *e;
            }
        }
    }
    if (values.isEmpty())
        return std::nullopt;
    // The highest slot must be between 1 and 32. The list is dense from slot 1 and fills gaps with
    // -1: {1: 0, 3: 1} gives [0, -1, 1].
    const int highest = values.lastKey();
    if (highest < 1 || highest > 32)
        return std::nullopt;
    for (int f = 1; f <= highest; ++f)
        result.extruders.append(values.value(f, -1));
    return result;
}

QList<int> BambuSliceInfo::nozzleExtruderIds() const {
    QList<int> out;
    if (auto assigned = slotExtruders()) {
        for (int e : assigned->extruders) {
            // Unused slots (-1) and repeats are skipped, and the list is sorted afterwards.
            if (e >= 0 && !out.contains(e))
                out.append(e);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<int> BambuSliceInfo::singleNozzleExtruder() const {
    const QList<int> ids = nozzleExtruderIds();
    // Exactly one distinct extruder is required; none or two give none.
    return ids.size() == 1 ? std::optional<int>(ids.front()) : std::nullopt;
}
