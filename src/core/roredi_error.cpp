#include "core/roredi_error.h"

QString errorText(const std::exception& error) {
    if (auto* r = dynamic_cast<const RorediError*>(&error))
        return r->message();
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error) {
    if (!error)
        return QString();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
