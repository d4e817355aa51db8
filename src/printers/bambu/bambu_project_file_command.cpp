/*
 * Builds the "project_file" command that starts a print of a file already on the printer. build
 * fills the fixed fields in the printer's order and takes the subtask name from subtaskName. It
 * copies one project id into the project, subtask and task id fields, and turns both AMS mappings
 * into lists and objects of plain integers.
 */
#include "printers/bambu/bambu_project_file_command.h"

#include "printers/bambu/bambu_ams_print.h"
#include "printers/bambu/bambu_printer_snapshot.h"

namespace {

// Gives 255 when the entry is not an object, lacks the key, or its value does not read as an
// integer that fits in 32 bits. Text and reals are accepted through readInt, so {"ams_id": "1.6"}
// gives 2 while {"ams_id": null} gives 255.
int idOrEmpty(const Json& entry, const char* key) {
    if (!entry.is_object())
        return 255;
    auto it = entry.find(key);
    if (it == entry.end())
        return 255;
    auto v = BambuValues::readInt(*it);
    if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return 255;
    return static_cast<int>(*v);
}

Json intList(const QList<int>& list) {
    Json out = Json::array();
    for (int v : list)
        out.push_back(v);
    return out;
}

} // namespace

QString BambuProjectFileCommand::subtaskName(const QString& fileName, const QString& fallbackName) {
    QString name = fileName;
    // Each suffix is checked once, in this order, against what the earlier steps left. So
    // "Cube.GCODE.3MF" becomes "Cube", and "a.3mf.gcode" becomes "a.3mf".
    for (const char* suffix : {".gcode.3mf", ".3mf", ".gcode"}) {
        if (name.endsWith(QLatin1String(suffix), Qt::CaseInsensitive))
            name.chop(static_cast<qsizetype>(qstrlen(suffix)));
    }
    // Only a name that strips to nothing, such as ".3mf", falls back.
    return name.isEmpty() ? fallbackName : name;
}

QString BambuProjectFileCommand::projectIdAt(std::chrono::milliseconds sinceEpoch) {
    // The modulo keeps the id below 2147483647, so it fits a signed 32-bit integer; for example
    // 2147483650 ms gives "3".
    return QString::number(sinceEpoch.count() % 2147483647LL);
}

Json BambuProjectFileCommand::build(const Params& p) {
    Json mapping2 = Json::array();
    if (p.amsMapping2.is_array()) {
        for (const Json& entry : p.amsMapping2)
            mapping2.push_back(
                Json{{"ams_id", idOrEmpty(entry, "ams_id")}, {"slot_id", idOrEmpty(entry, "slot_id")}});
    }
    const std::string id = toStd(p.projectId);
    Json print;
    print["sequence_id"] = "20000";
    print["command"] = "project_file";
    // For example, plateId 2 gives "Metadata/plate_2.gcode".
    print["param"] = toStd(QStringLiteral("Metadata/plate_%1.gcode").arg(p.plateId));
    print["url"] = toStd(QStringLiteral("ftp:///") + p.fileName);
    print["file"] = toStd(p.fileName);
    print["md5"] = "";
    print["bed_type"] = "auto";
    print["timelapse"] = false;
    print["bed_leveling"] = true;
    print["auto_bed_leveling"] = 1;
    print["flow_cali"] = false;
    print["vibration_cali"] = false;
    print["layer_inspect"] = false;
    print["use_ams"] = p.useAms;
    print["ams_mapping"] = intList(BambuAmsPrint::wireFlatMapping(p.amsMapping));
    print["ams_mapping2"] = mapping2;
    print["cfg"] = "0";
    print["extrude_cali_flag"] = 0;
    print["extrude_cali_manual_mode"] = 0;
    print["nozzle_offset_cali"] = 0;
    print["subtask_name"] = toStd(subtaskName(p.fileName, p.fallbackName));
    print["profile_id"] = "0";
    // The one id from Params fills project_id, subtask_id and task_id.
    print["project_id"] = id;
    print["subtask_id"] = id;
    print["task_id"] = id;
    // When nozzleMapping is unset or empty, the key is absent, not an empty list.
    if (p.nozzleMapping && !p.nozzleMapping->isEmpty())
        print["nozzle_mapping"] = intList(*p.nozzleMapping);
    return Json{{"print", print}};
}
