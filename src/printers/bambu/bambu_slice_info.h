#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/json.h"

// Which extruder each filament slot of a two-nozzle slice prints with.
struct BambuSlotExtruders {
    // Entry i: the extruder (0 or 1) of filament slot i + 1, -1 for an unused slot; 1 to 32 entries.
    QList<int> extruders;
    // The plate assigns two or more of its nozzles to the same extruder.
    bool nozzlesShareExtruder = false;
};

// What a sliced 3MF project says about its plate: the filament slots it uses, the plate that was
// sliced and the extruders of its slots. The slice information is XML read with text patterns;
// the project settings are a JSON object.
//
// An archive that is not a ZIP or lacks these entries reads as empty (no ids, plate 1 or the
// archive's plate G-code, no slot extruders). An archive with an entry leaving its folder or an
// absurd size raises BambuThreeMfRefused from read().
class BambuSliceInfo {
public:
    static BambuSliceInfo read(const QString& file);
    // From the texts themselves (tests, and archives already read).
    static BambuSliceInfo fromTexts(const QString& sliceInfo, const Json& projectSettings,
                                    const QStringList& entryNames);

    // The filament ids (1..16) of the plate, each once, in order of appearance.
    QList<int> filamentIds() const;
    int plateId() const;
    std::optional<BambuSlotExtruders> slotExtruders() const;
    // The distinct extruders of slotExtruders, sorted.
    QList<int> nozzleExtruderIds() const;
    // The only extruder the slice uses, if it uses exactly one.
    std::optional<int> singleNozzleExtruder() const;

    static QList<int> readFilamentIds(const QString& file) { return read(file).filamentIds(); }
    static int readPlateId(const QString& file) { return read(file).plateId(); }
    static std::optional<BambuSlotExtruders> readSlotExtruders(const QString& file) {
        return read(file).slotExtruders();
    }
    static QList<int> readNozzleExtruderIds(const QString& file) { return read(file).nozzleExtruderIds(); }
    static std::optional<int> readSingleNozzleExtruder(const QString& file) {
        return read(file).singleNozzleExtruder();
    }

private:
    QString _sliceInfo;
    Json _settings = Json::object();
    QStringList _entries;

    QString plateSection() const;
    std::optional<BambuSlotExtruders> computeSlotExtruders() const;
};
