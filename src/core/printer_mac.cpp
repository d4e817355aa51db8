/*
 * Builds the MAC-style registration id of a printer, and registrationMacFor chooses the method by
 * family: Bambu and Prusa use the tail of their serial, while Elegoo, QIDI and Snapmaker use a
 * hash of their id.
 */
#include "core/printer_mac.h"

#include <QCryptographicHash>

QString PrinterMac::fromSerial(const QString& serial) {
    QString tail = serial.size() > 10 ? serial.right(10) : serial;
    // For example, "12345" becomes "0000012345" and then "QX:00:00:01:23:45".
    tail = tail.rightJustified(10, QLatin1Char('0'));
    QString mac = QStringLiteral("QX");
    for (int i = 0; i < 10; i += 2)
        mac += QLatin1Char(':') + tail.mid(i, 2);
    return mac;
}

QString PrinterMac::fromStableId(const QString& id) {
    const QByteArray digest = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Md5);
    QString mac = QStringLiteral("QX");
    for (int i = 0; i < 5; ++i)
        mac += QLatin1Char(':') + QString::fromLatin1(digest.mid(i, 1).toHex());
    return mac;
}

QString registrationMacFor(PrinterType type, const QString& id) {
    switch (type) {
    case PrinterType::elegoo:
    case PrinterType::qidi:
    case PrinterType::snapmaker:
        return PrinterMac::fromStableId(id);
    case PrinterType::bambu:
    case PrinterType::prusa:
        break;
    }
    return PrinterMac::fromSerial(id);
}
