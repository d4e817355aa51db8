/*
 * Decides which printer filament slot feeds each tool of a job, and describes the slots to the
 * cloud. resolve first honours the slots the cloud chose, in tool order. It then gives each
 * remaining tool the closest-coloured loaded, unused slot whose material fits. When no slot fits
 * it raises FilamentSlotError with a message for the user. slotIndexFromTray, slotLabel and
 * toOstrelAmsList share one numbering: unit × 4 + position.
 */
#include "printers/filament_slot_mapping.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "printers/cloud_tray_entries.h"

namespace {

// The text of a JSON value as the cloud wrote it; none for absent and null.
std::optional<QString> textOf(const Json& object, std::initializer_list<const char*> keys) {
    // The keys are tried in order, and the first one present wins.
    for (const char* key : keys) {
        if (auto text = jsonFieldText(object, key))
            return text;
    }
    return std::nullopt;
}

std::optional<int> parseInt(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    // At most nine digits are accepted, so toInt cannot overflow. Text with a sign or surrounding
    // spaces still parses, for example " -3 " → -3.
    static const QRegularExpression integer(QStringLiteral("^[+-]?\\d{1,9}$"));
    const QString t = text->trimmed();
    if (!integer.match(t).hasMatch())
        return std::nullopt;
    return t.toInt();
}

struct Rgb {
    int r, g, b;
};

std::optional<Rgb> rgbOf(const std::optional<QString>& colour) {
    if (!colour)
        return std::nullopt;
    QString hex = *colour;
    // Only the first '#' is removed. Any text after the first six hex digits is ignored, for
    // example "#ff8000aa" → 255, 128, 0.
    const qsizetype hash = hex.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        hex.remove(hash, 1);
    if (hex.size() < 6)
        return std::nullopt;
    static const QRegularExpression six(QStringLiteral("^[0-9A-Fa-f]{6}"));
    if (!six.match(hex).hasMatch())
        return std::nullopt;
    const uint value = hex.left(6).toUInt(nullptr, 16);
    return Rgb{int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)};
}

const FilamentSlot& nearestSlot(const std::optional<QString>& toolColour, int tool,
                                const QList<const FilamentSlot*>& fitting) {
    const auto target = rgbOf(toolColour);
    // Without a usable tool colour, the slot numbered like the tool is preferred; otherwise the
    // first fitting slot is used.
    if (!target) {
        for (const FilamentSlot* slot : fitting)
            if (slot->trayId == tool)
                return *slot;
        return *fitting.first();
    }
    const FilamentSlot* best = fitting.first();
    qint64 bestDistance = qint64(1) << 30;
    for (const FilamentSlot* slot : fitting) {
        // A slot with an unreadable colour gets a large fixed distance. The largest real distance
        // is 3 × 255², so such a slot is picked only when no fitting slot has a readable colour.
        qint64 distance = qint64(1) << 29;
        if (const auto rgb = rgbOf(slot->color)) {
            const qint64 dr = rgb->r - target->r, dg = rgb->g - target->g, db = rgb->b - target->b;
            // Squared RGB distance: #FF0000 against #FE0000 gives 1.
            distance = dr * dr + dg * dg + db * db;
        }
        if (distance < bestDistance) {
            bestDistance = distance;
            best = slot;
        }
    }
    return *best;
}

bool startsWithWord(const QString& text, const QString& prefix) {
    // The prefix must be followed by a space, so "PLA" matches "PLA SILK" but not "PLA-CF".
    return text.size() > prefix.size() && text.startsWith(prefix) &&
           text.at(prefix.size()) == QLatin1Char(' ');
}

} // namespace

std::optional<int> FilamentSlotMapping::slotIndexFromTray(const Json& tray) {
    if (!tray.is_object())
        return std::nullopt;
    const auto position = parseInt(textOf(tray, {"id", "slot_id", "amsTrayId"}));
    // A missing unit counts as unit 0.
    const int unit = parseInt(textOf(tray, {"ams_id", "amsId"})).value_or(0);
    // 254 and above mark an external spool or no slot; negative numbers name no slot either.
    if (!position || *position < 0 || *position >= 254 || unit < 0 || unit >= 254)
        return std::nullopt;
    // Example: id "2" in unit "1" gives slot index 6.
    return *position + unit * 4;
}

QList<int> FilamentSlotMapping::chosenSlotIndices(const Json& payload) {
    QList<int> result;
    for (const Json& tray : cloudTrayEntries(payload))
        if (const auto index = slotIndexFromTray(tray))
            result.append(*index);
    return result;
}

bool FilamentSlotMapping::materialFits(const std::optional<QString>& material,
                                       const std::optional<QString>& trayType) {
    const QString a = material.value_or(QString()).trimmed().toUpper();
    const QString b = trayType.value_or(QString()).trimmed().toUpper();
    // An unknown material on either side fits anything.
    if (a.isEmpty() || b.isEmpty())
        return true;
    return a == b || startsWithWord(b, a) || startsWithWord(a, b);
}

QString FilamentSlotMapping::slotLabel(int index) {
    const int unit = index / 4;
    // The position is normalised to 0…3 even for negative indices. Example: index 6 → unit 1,
    // position 2 → "2C".
    const int position = ((index % 4) + 4) % 4;
    return QString::number(unit + 1) + QChar(QLatin1Char('A').unicode() + position);
}

FilamentSlotMapping::Assignment FilamentSlotMapping::resolve(const GcodeFilaments& filaments,
                                                             const Json& payload,
                                                             const QList<FilamentSlot>& printerSlots) {
    QHash<int, const FilamentSlot*> byIndex;
    // When two slots share a trayId, the first one listed is used.
    for (const FilamentSlot& slot : printerSlots)
        if (!byIndex.contains(slot.trayId))
            byIndex.insert(slot.trayId, &slot);
    Assignment result;
    QSet<int> assignedTools;
    QSet<int> used;

    const QList<int> chosen = chosenSlotIndices(payload);
    for (int tool : filaments.tools) {
        // The k-th tool takes the k-th chosen slot. When the cloud chose fewer slots than there
        // are tools, the rest fall through to automatic matching.
        const qsizetype k = result.size();
        if (k >= chosen.size())
            break;
        const int index = chosen[k];
        const FilamentSlot* slot = byIndex.value(index);
        if (!slot || !slot->loaded)
            throw FilamentSlotError(
                QStringLiteral("Ostrel Cloud chose %1 for filament %2, but that slot is empty. "
                               "Load it or choose another slot.")
                    .arg(slotLabel(index))
                    .arg(tool + 1));
        result.append({tool, index});
        assignedTools.insert(tool);
        used.insert(index);
    }

    for (int tool : filaments.tools) {
        if (assignedTools.contains(tool))
            continue;
        const std::optional<QString> material = filaments.materials.contains(tool)
                                                    ? std::optional<QString>(filaments.materials.value(tool))
                                                    : std::nullopt;
        const std::optional<QString> colour = filaments.colors.contains(tool)
                                                  ? std::optional<QString>(filaments.colors.value(tool))
                                                  : std::nullopt;
        QList<const FilamentSlot*> candidates;
        QList<const FilamentSlot*> fitting;
        for (const FilamentSlot& slot : printerSlots) {
            // Slots already given to a tool are skipped, so each slot feeds at most one tool.
            if (!slot.loaded || used.contains(slot.trayId))
                continue;
            candidates.append(&slot);
            if (materialFits(material, slot.trayType))
                fitting.append(&slot);
        }
        if (fitting.isEmpty()) {
            QString message = QStringLiteral("No loaded slot for filament %1").arg(tool + 1);
            QStringList known;
            if (material)
                known.append(*material);
            if (colour)
                known.append(*colour);
            if (!known.isEmpty())
                message += QStringLiteral(" (") + known.join(QLatin1Char(' ')) + QLatin1Char(')');
            message += QStringLiteral(". ");
            // The hint tells apart having no free loaded slot at all from having free slots of the
            // wrong material.
            message += candidates.isEmpty() ? QStringLiteral("Every slot is empty or already used.")
                                            : QStringLiteral("Load a matching spool.");
            throw FilamentSlotError(message);
        }
        const FilamentSlot& slot = nearestSlot(colour, tool, fitting);
        result.append({tool, slot.trayId});
        assignedTools.insert(tool);
        used.insert(slot.trayId);
    }
    return result;
}

std::optional<Json> FilamentSlotMapping::toOstrelAmsList(const QList<FilamentSlot>& printerSlots) {
    if (printerSlots.isEmpty())
        return std::nullopt;
    QList<int> unitOrder;
    QHash<int, Json> trays;
    for (const FilamentSlot& slot : printerSlots) {
        // Slots are grouped into units in the order each unit is first seen, and each tray's id is
        // its position within the unit.
        const int unit = slot.trayId / 4;
        if (!trays.contains(unit)) {
            unitOrder.append(unit);
            trays.insert(unit, Json::array());
        }
        Json tray = Json::object();
        tray["id"] = toStd(QString::number(((slot.trayId % 4) + 4) % 4));
        tray["tag_uid"] = "";
        tray["tray_info_idx"] = "";
        tray["tray_type"] = slot.loaded ? toStd(slot.trayType.value_or(QString())) : std::string();
        tray["tray_sub_brands"] = "";
        QString colour;
        if (slot.loaded && slot.color && !slot.color->isEmpty())
            colour = slot.color->mid(1).toUpper() + QStringLiteral("FF");
        tray["tray_color"] = toStd(colour);
        trays[unit].push_back(std::move(tray));
    }
    Json list = Json::array();
    for (int unit : unitOrder) {
        Json entry = Json::object();
        entry["id"] = toStd(QString::number(unit));
        entry["humidity"] = "0";
        entry["temp"] = "0.0";
        entry["info"] = "";
        entry["tray"] = trays.value(unit);
        list.push_back(std::move(entry));
    }
    return list;
}
