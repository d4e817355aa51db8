/*
 * Defaults to true whenever the payload cannot be read; only a false inner flag or an empty list
 * gives false.
 */
#include "printers/cloud_slot_request.h"

bool cloudPrintUsesFilamentChanger(const Json& payload) {
    if (!payload.is_object())
        return true;
    const auto ams = payload.find("ams");
    if (ams == payload.end())
        return true;
    if (ams->is_object()) {
        const auto inner = ams->find("ams");
        return !(inner != ams->end() && inner->is_boolean() && !inner->get<bool>());
    }
    return !(ams->is_array() && ams->empty());
}
