#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/printer_type.h"
#include "ui/pages/add_printer_state.h"

// The fixed texts of the add-printer wizard: titles, brand buttons, setup help and the messages
// that depend on the brand.
namespace AddPrinterTexts {

struct HelpSection {
    QString heading; // "How to setup …"
    QString title;
    QStringList lines;
};

QString dialogTitle(std::optional<PrinterType> brand);
QString stepTitle(const AddPrinterState& state);
QString brandName(PrinterType brand);
QString brandExamples(PrinterType brand);
QColor brandColour(std::optional<PrinterType> brand);
HelpSection help(PrinterType brand);
// "SDCP (UDP :3000)", "Elegoo CC2 (UDP :52700)", "Klipper / Moonraker (TCP :7125)" or "unknown protocol".
QString protocolLabel(std::optional<ElegooProtocol> protocol);

struct CredentialKind {
    QString label;
    QString help;
};
CredentialKind credentialKind(const AddPrinterState& state);
// "saved PrusaLink password" or "saved access code".
QString savedCredentialName(std::optional<PrinterType> brand);

// Models offered on the confirm step for a Klipper printer of this make.
QStringList klipperModels(PrinterType make);
QStringList bambuModels();
QStringList prusaModels();

QString noPrintersFound();
QString nothingAtAddress(std::optional<PrinterType> brand, const QString& ip);
// Whether the status line reads as a problem (shown in the error colour).
bool messageIsProblem(const QString& message);

} // namespace AddPrinterTexts
