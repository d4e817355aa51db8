/*
 * Reads one raw printer report with simdjson and produces a control object plus a partial
 * BambuPrinterSnapshot. Fields indexes an object's keys once through a name table, so each value
 * is found by enum rather than by string. A snake_case and a camelCase spelling are separate keys,
 * tried in a fixed order. snapshotOf converts the found values with the BambuValues readers and
 * gathers AMS and external trays. It leaves out trays or an AMS root equal to the base snapshot's,
 * so the later merge keeps the base's. Parsed elements are turned into Json only where a result
 * keeps them.
 */
#include "printers/bambu/bambu_report_reader.h"

#include <array>
#include <unordered_map>

#include "printers/bambu/bambu_report_tree.h"

using namespace BambuReportTree;
using simdjson::dom::element_type;

namespace {

// The keys read from the report's top level and from "print"; snake_case and camelCase apart.
enum Key : quint8 {
    // Enumerator order must match kKeyNames entry for entry. kKeyCount is both the array size and
    // the "not one of ours" result of keyOf.
    kPrint,
    kAms,
    kVtTray,
    kInfo,
    kFun,
    kHms,
    kResult,
    kReason,
    kSequenceId,
    kCommand,
    kDevice,
    kGcodeState,
    kGcodeStateC,
    kNozzleTemper,
    kNozzleTemperC,
    kNozzleTarget,
    kNozzleTargetC,
    kBedTemper,
    kBedTemperC,
    kBedTarget,
    kBedTargetC,
    kChamberTemper,
    kChamberTemperC,
    kChamberTarget,
    kChamberTargetC,
    kMcPercent,
    kMcPercentC,
    kMcRemaining,
    kMcRemainingC,
    kPrintTime,
    kPrintTimeC,
    kMcPrintTime,
    kGcodeStartTime,
    kGcodeStartTimeC,
    kFilamentUsed,
    kFilamentUsedC,
    kSubtaskName,
    kSubtaskNameC,
    kSubtaskId,
    kSubtaskIdC,
    kTaskId,
    kTaskIdC,
    kPrintError,
    kPrintErrorC,
    kHomeFlag,
    kKeyCount
};

// The Key's position indexes its wire name, so a name added here needs its enumerator at the same
// place.
constexpr std::array<const char*, kKeyCount> kKeyNames{"print",
                                                       "ams",
                                                       "vt_tray",
                                                       "info",
                                                       "fun",
                                                       "hms",
                                                       "result",
                                                       "reason",
                                                       "sequence_id",
                                                       "command",
                                                       "device",
                                                       "gcode_state",
                                                       "gcodeState",
                                                       "nozzle_temper",
                                                       "nozzleTemper",
                                                       "nozzle_target_temper",
                                                       "nozzleTargetTemper",
                                                       "bed_temper",
                                                       "bedTemper",
                                                       "bed_target_temper",
                                                       "bedTargetTemper",
                                                       "chamber_temper",
                                                       "chamberTemper",
                                                       "chamber_target_temper",
                                                       "chamberTargetTemper",
                                                       "mc_percent",
                                                       "mcPercent",
                                                       "mc_remaining_time",
                                                       "mcRemainingTime",
                                                       "print_time",
                                                       "printTime",
                                                       "mc_print_time",
                                                       "gcode_start_time",
                                                       "gcodeStartTime",
                                                       "filament_used",
                                                       "filamentUsed",
                                                       "subtask_name",
                                                       "subtaskName",
                                                       "subtask_id",
                                                       "subtaskId",
                                                       "task_id",
                                                       "taskId",
                                                       "print_error",
                                                       "printError",
                                                       "home_flag"};

// A report without "print" still yields a snapshot when it has any of these keys (or "ams"). They
// also decide hasTelemetry.
const std::initializer_list<Key> kTelemetryKeys{kNozzleTemper,  kNozzleTemperC, kBedTemper, kBedTemperC,
                                                kGcodeState,    kGcodeStateC,   kMcPercent, kMcPercentC,
                                                kChamberTemper, kChamberTemperC};
// Of "print", what the info block, the Developer Mode detector and the rack read.
const std::initializer_list<Key> kControlKeys{kFun, kHms, kResult, kReason, kSequenceId, kCommand, kDevice};

// The map is built once, on first use. Its string_views point at the string literals above, so
// they stay valid. Names not in the table give kKeyCount.
Key keyOf(std::string_view name) {
    static const std::unordered_map<std::string_view, Key> keys = [] {
        std::unordered_map<std::string_view, Key> map;
        for (int k = 0; k < kKeyCount; ++k)
            map.emplace(kKeyNames[k], Key(k));
        return map;
    }();
    const auto it = keys.find(name);
    return it == keys.end() ? kKeyCount : it->second;
}

// The values of one object at the keys above (the last of a repeated key, as `Json` keeps it).
struct Fields {
    // One slot per Key. It is empty when the object lacks that key, and holds a null element when
    // the key is there with null.
    std::array<std::optional<Element>, kKeyCount> at;

    // A later duplicate overwrites an earlier one, and keys not in the table are skipped.
    explicit Fields(simdjson::dom::object object) {
        for (const auto field : object)
            if (const Key k = keyOf(field.key); k != kKeyCount)
                at[k] = field.value;
    }
    // The first listed key that is present, even with null or an unreadable value; later spellings
    // are not tried then. The reference points into `at` or at a static empty value.
    const std::optional<Element>& firstPresent(std::initializer_list<Key> keys) const {
        for (Key k : keys)
            if (at[k])
                return at[k];
        return none();
    }
    bool hasAny(std::initializer_list<Key> keys) const { return firstPresent(keys).has_value(); }
    // Only object values count; any other type, or absence, gives nothing.
    std::optional<Element> objectAt(Key k) const {
        return at[k] && at[k]->type() == element_type::OBJECT ? at[k] : std::nullopt;
    }
    static const std::optional<Element>& none() {
        static const std::optional<Element> nothing;
        return nothing;
    }
};

bool isContainer(Element e) {
    return e.type() == element_type::OBJECT || e.type() == element_type::ARRAY;
}

// The BambuValues readers, given the value as `Json` (containers only when they need it).
std::optional<double> realOf(const std::optional<Element>& e) {
    // A container gives unknown without being converted. A scalar is copied to Json and read by
    // readReal, so "21.5" as text gives 21.5.
    return e && !isContainer(*e) ? BambuValues::readReal(toJson(*e)) : std::nullopt;
}

std::optional<qint64> intOf(const std::optional<Element>& e) {
    return e && !isContainer(*e) ? BambuValues::readInt(toJson(*e)) : std::nullopt;
}

// A value outside the 32-bit range becomes unknown rather than being cut, so 3000000000 gives
// unknown.
std::optional<int> int32Of(const std::optional<Element>& e) {
    const auto v = intOf(e);
    if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<QString> textOf(const std::optional<Element>& e) {
    if (!e)
        return std::nullopt;
    // Strings are decoded from UTF-8 straight from the parsed text. Every other value, null
    // included, goes through jsonValueText.
    if (e->type() == element_type::STRING) {
        const std::string_view text(*e);
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }
    return jsonValueText(toJson(*e));
}

// Elapsed time comes from print_time, then printTime, then mc_print_time. Only the first present
// one is read, and it is kept only when it is positive and fits an int. Otherwise the time is
// derived: a start of 1000 with now at 1600 seconds since the epoch gives 600. A zero or negative
// difference gives unknown.
std::optional<int> elapsedIn(const Fields& s, const QDateTime& now) {
    if (const auto& v = s.firstPresent({kPrintTime, kPrintTimeC, kMcPrintTime})) {
        const auto t = intOf(v);
        if (t && *t > 0 && *t <= INT32_MAX)
            return static_cast<int>(*t);
    }
    const auto start = intOf(s.firstPresent({kGcodeStartTime, kGcodeStartTimeC}));
    if (start && *start > 0) {
        const qint64 diff = now.toSecsSinceEpoch() - *start;
        if (diff > 0 && diff <= INT32_MAX)
            return static_cast<int>(diff);
    }
    return std::nullopt;
}

// The trays of the report, as parse() lists them: every object tray of every AMS unit, the
// AMS object's own trays, then the external spool (which gets "__external": true).
struct Trays {
    // Object trays in report order: each unit's "tray" list, then the AMS object's own "tray"
    // list.
    std::vector<Element> items;
    // Set only for a spool whose type text is non-empty and not "empty".
    std::optional<Element> external;

    size_t size() const { return items.size() + (external ? 1 : 0); }

    // Compares against an earlier build() result without building. Sizes must agree, items must
    // match pairwise in order, and the external spool must be the last entry.
    bool sameAs(const std::vector<Json>& built) const {
        if (built.size() != size())
            return false;
        for (size_t i = 0; i < items.size(); ++i)
            if (!same(items[i], built[i]))
                return false;
        return !external || sameExternal(built.back());
    }

    std::vector<Json> build() const {
        std::vector<Json> out;
        out.reserve(size());
        for (const Element& tray : items)
            out.push_back(toJson(tray));
        if (external) {
            Json copy = toJson(*external);
            copy["__external"] = true;
            out.push_back(std::move(copy));
        }
        return out;
    }

private:
    // The external spool with "__external": true added at the end, without a key of that name.
    bool sameExternal(const Json& built) const {
        if (!built.is_object() || built.empty() || find(simdjson::dom::object(*external), "__external"))
            return false;
        // The built copy must end with "__external": true, since build appends it last.
        const auto last = std::prev(built.end());
        if (last.key() != "__external" || *last != Json(true))
            return false;
        auto it = built.begin();
        // The remaining keys must match the spool's fields one by one, in order. Ending exactly at
        // `last` rules out extra keys on either side.
        for (const auto field : simdjson::dom::object(*external)) {
            if (it == last || it.key() != field.key || !same(field.value, *it))
                return false;
            ++it;
        }
        return it == last;
    }
};

// A missing or non-array list adds nothing, and non-object items in the list are skipped.
void appendObjects(std::optional<Element> list, std::vector<Element>& out) {
    if (!list || list->type() != element_type::ARRAY)
        return;
    for (const Element item : simdjson::dom::array(*list))
        if (item.type() == element_type::OBJECT)
            out.push_back(item);
}

// Units come from "ams"."ams", with a non-array value ignored. The external spool is read from
// "tray_type", or from "type" only when "tray_type" is absent. "PLA" keeps it; "Empty" or a
// missing type drops it.
Trays traysOf(std::optional<Element> ams, std::optional<Element> external) {
    Trays trays;
    if (ams) {
        if (const auto units = findIn(*ams, "ams"); units && units->type() == element_type::ARRAY) {
            for (const Element unit : simdjson::dom::array(*units))
                appendObjects(findIn(unit, "tray"), trays.items);
        }
        appendObjects(findIn(*ams, "tray"), trays.items);
    }
    if (external) {
        const simdjson::dom::object spool(*external);
        auto type = find(spool, "tray_type");
        if (!type)
            type = find(spool, "type");
        const QString typeText = textOf(type).value_or(QString());
        if (!typeText.isEmpty() && typeText.compare(QLatin1String("empty"), Qt::CaseInsensitive) != 0)
            trays.external = external;
    }
    return trays;
}

// Gives nothing when there is no "print" object and the top level has neither "ams" nor a
// telemetry key. read calls this only when "print" is absent or an object.
std::optional<BambuPrinterSnapshot> snapshotOf(const Fields& report, const Fields* print,
                                               const QDateTime& now, const BambuPrinterSnapshot* base) {
    if (!print && !report.at[kAms] && !report.hasAny(kTelemetryKeys))
        return std::nullopt;
    // Values are read from "print" when it exists, otherwise from the top level.
    const Fields& s = print ? *print : report;

    BambuPrinterSnapshot snap;
    // A null state reads as "IDLE". An absent one leaves gcodeState empty, which the merge cannot
    // tell apart from a report that sent none.
    if (const auto& state = s.firstPresent({kGcodeState, kGcodeStateC}))
        snap.gcodeState = state->type() == element_type::NULL_VALUE ? QStringLiteral("IDLE")
                                                                    : textOf(state).value_or(QString());
    snap.nozzleTemper = realOf(s.firstPresent({kNozzleTemper, kNozzleTemperC}));
    snap.nozzleTargetTemper = realOf(s.firstPresent({kNozzleTarget, kNozzleTargetC}));
    snap.bedTemper = realOf(s.firstPresent({kBedTemper, kBedTemperC}));
    snap.bedTargetTemper = realOf(s.firstPresent({kBedTarget, kBedTargetC}));
    // Any chamber key makes hasChamber true, even when its value is unreadable. Chamber
    // temperatures are read only then.
    snap.hasChamber = s.hasAny({kChamberTemper, kChamberTemperC, kChamberTarget, kChamberTargetC});
    if (snap.hasChamber) {
        snap.chamberTemper = realOf(s.firstPresent({kChamberTemper, kChamberTemperC}));
        snap.chamberTargetTemper = realOf(s.firstPresent({kChamberTarget, kChamberTargetC}));
    }
    snap.mcPercent = realOf(s.firstPresent({kMcPercent, kMcPercentC}));
    snap.mcRemainingTime = int32Of(s.firstPresent({kMcRemaining, kMcRemainingC}));
    snap.printTime = elapsedIn(s, now);
    // Read even when printTime came from an explicit elapsed key, so both can be set.
    snap.gcodeStartTime = intOf(s.firstPresent({kGcodeStartTime, kGcodeStartTimeC}));
    snap.filamentUsed = int32Of(s.firstPresent({kFilamentUsed, kFilamentUsedC}));
    snap.subtaskName = textOf(s.firstPresent({kSubtaskName, kSubtaskNameC}));
    snap.subtaskId = textOf(s.firstPresent({kSubtaskId, kSubtaskIdC}));
    snap.taskId = textOf(s.firstPresent({kTaskId, kTaskIdC}));
    snap.printError = int32Of(s.firstPresent({kPrintError, kPrintErrorC}));
    // Only an array counts: an empty one gives 0, and a non-array leaves the count unknown.
    if (const auto& hms = s.at[kHms]; hms && hms->type() == element_type::ARRAY) {
        int count = 0;
        for ([[maybe_unused]] const Element entry : simdjson::dom::array(*hms))
            ++count;
        snap.hmsCount = count;
    }
    // Applies the door-bit mask to any readable "home_flag". hasDoorFlag records that the report
    // carried one, so an older door state is overwritten only then.
    if (const auto flag = intOf(s.at[kHomeFlag])) {
        snap.doorOpen = (*flag & 0x800000) != 0;
        snap.hasDoorFlag = true;
    }

    // AMS is taken from the top level before "print", while vt_tray is taken from "print" before
    // the top level.
    auto ams = report.objectAt(kAms);
    if (!ams)
        ams = s.objectAt(kAms);
    auto external = s.objectAt(kVtTray);
    if (!external)
        external = report.objectAt(kVtTray);
    const Trays trays = traysOf(ams, external);
    // Trays and AMS root that equal the base's are left out: the merge keeps the base's.
    if (!(base && trays.size() > 0 && trays.sameAs(base->amsTrays)))
        snap.amsTrays = trays.build();
    // A "print" object alone is enough to mark telemetry, even when it carries none of the
    // telemetry keys.
    snap.hasTelemetry = print || s.hasAny(kTelemetryKeys) || trays.size() > 0;
    // Left unset when the AMS object equals the base's root, or when the report has no AMS object.
    if (ams && !(base && base->amsRoot && same(*ams, *base->amsRoot)))
        snap.amsRoot = toJson(*ams);
    return snap;
}

// Top-level "info" and "fun" are always copied when present. A non-object "print" is copied whole,
// and an object "print" is cut down to kControlKeys.
Json controlOf(const Fields& report, const std::optional<Element>& printValue, const Fields* print) {
    Json control = Json::object();
    for (Key k : {kInfo, kFun})
        if (report.at[k])
            control[kKeyNames[k]] = toJson(*report.at[k]);
    if (!printValue)
        return control;
    if (!print) {
        control["print"] = toJson(*printValue);
        return control;
    }
    Json part = Json::object();
    for (Key k : kControlKeys)
        if (print->at[k])
            part[kKeyNames[k]] = toJson(*print->at[k]);
    control["print"] = std::move(part);
    return control;
}

} // namespace

std::optional<BambuReportReader::Report>
BambuReportReader::read(const QByteArray& payload, const QDateTime& now, const BambuPrinterSnapshot* base) {
    // One parse buffer for every client: reports are read one at a time on the event loop.
    thread_local simdjson::dom::parser parser;
    Element root;
    // Oversized payloads are refused before parsing, as are unparsable ones and any whose root is
    // not an object.
    if (payload.size() > maxPayload ||
        parser.parse(payload.constData(), size_t(payload.size())).get(root) != simdjson::SUCCESS ||
        root.type() != element_type::OBJECT)
        return std::nullopt;
    // The elements point into the thread's parser buffer, which the next parse on this thread
    // reuses. Everything kept is copied to Json before read returns.
    const Fields report{simdjson::dom::object(root)};
    const std::optional<Element>& printValue = report.at[kPrint];
    std::optional<Fields> print;
    if (printValue && printValue->type() == element_type::OBJECT)
        print.emplace(simdjson::dom::object(*printValue));

    Report out;
    out.control = controlOf(report, printValue, print ? &*print : nullptr);
    // A "print" that is present but not an object yields a control object with no snapshot.
    if (!printValue || print)
        out.snapshot = snapshotOf(report, print ? &*print : nullptr, now, base);
    return out;
}
