// Display values of a printer record, derived from the Ostrel make names.
#include "core/ostrel_make_name.h"
#include "core/printer_config.h"

namespace {

// Compares after trimming and ignoring case, so " MK4 " equals "mk4".
bool sameText(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

} // namespace

QString PrinterConfig::displayModel() const {
    // With no model text the family display name is used, such as "Prusa"; ostrelPrinterMake asks
    // ostrelMakeNameFor even then.
    if (!model || model->trimmed().isEmpty())
        return printerTypeDisplayName(type);
    return ostrelMakeNameFor(type, model, elegooProtocol);
}

QString PrinterConfig::ostrelPrinterMake() const {
    return ostrelMakeNameFor(type, model, elegooProtocol);
}

QString PrinterConfig::label() const {
    // The cloud serial wins when present and non-empty, giving for example "Prusa MK4 (ABC123)".
    const QString serial = cloudSerial && !cloudSerial->isEmpty() ? *cloudSerial : lanSerial;
    return displayModel() + QStringLiteral(" (") + serial + QLatin1Char(')');
}

std::optional<QString> PrinterConfig::modelSubtitle() const {
    if (!name)
        return std::nullopt;
    const QString n = name->trimmed();
    if (n.isEmpty())
        return std::nullopt;
    // The name is shown only when it adds something; a name equal to the display model or to
    // either serial is hidden.
    if (sameText(n, displayModel()) || sameText(n, lanSerial) || (cloudSerial && sameText(n, *cloudSerial)))
        return std::nullopt;
    return n;
}
