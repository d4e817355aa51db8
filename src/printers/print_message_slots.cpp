/*
 * Only the two opt-outs yield false; a non-object job, a non-boolean inner "ams" or a non-empty
 * list all yield true.
 */
#include "printers/print_message_slots.h"

bool printMessageUsesSlotUnit(const Json& job) {
    if (!job.is_object())
        return true;
    const auto ams = job.find("ams");
    if (ams == job.end())
        return true;
    if (ams->is_object()) {
        const auto inner = ams->find("ams");
        return !(inner != ams->end() && inner->is_boolean() && !inner->get<bool>());
    }
    return !(ams->is_array() && ams->empty());
}
