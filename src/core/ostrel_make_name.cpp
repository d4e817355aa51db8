/*
 * Sends a printer family to its make-name table, passing the Elegoo protocol only to the Elegoo
 * table.
 */
#include "core/ostrel_make_name.h"

#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"
#include "core/prusa_ostrel_make.h"
#include "core/qidi_ostrel_make.h"
#include "core/snapmaker_ostrel_make.h"

QString ostrelMakeNameFor(PrinterType type, const std::optional<QString>& model,
                          std::optional<ElegooProtocol> elegooProtocol) {
    switch (type) {
    case PrinterType::bambu:
        return BambuOstrelMake::toOstrelName(model);
    case PrinterType::prusa:
        return PrusaOstrelMake::toOstrelName(model);
    case PrinterType::elegoo:
        return ElegooOstrelMake::toOstrelName(model, elegooProtocol);
    case PrinterType::qidi:
        return QidiOstrelMake::toOstrelName(model);
    case PrinterType::snapmaker:
        return SnapmakerOstrelMake::toOstrelName(model);
    }
    // Reached only for a PrinterType value outside the listed cases, such as one cast from an
    // integer; it then gets the Bambu mapping.
    return BambuOstrelMake::toOstrelName(model);
}
