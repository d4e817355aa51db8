#pragma once

#include "core/json.h"

class LanMjpegServer;
class RorediManager;

// What the LAN status page shows (GET /api/status): the bridge's version, whether the cloud is
// connected, and per printer its name, model, family, connection, status, progress, temperatures,
// the age of its last report and the path of its camera stream on the same server. It carries no
// secret: no access code, PIN, account e-mail, key, address or cloud error text.
//
// {"app", "version", "cloudConnected", "printers": [{"id", "name", "model", "family",
//  "connection" ("online", "lanOnly", "offline"), "status", "statusCode", "detail",
//  "progressPercent", "printSeconds", "remainingSeconds",
//  "temperatures": {"nozzle", "nozzleTarget", "bed", "bedTarget", "chamber", "chamberTarget"},
//  "lastReportAgeSeconds", "camera" ("/mjpeg/<serial>" or null)}]}
// Every value that is not known is null.
class LanStatusReport {
public:
    static Json build(const RorediManager& manager, const LanMjpegServer& server);
};
