#pragma once

#include <QColor>
#include <QString>

class QApplication;

// The application's dark theme and the status colours that carry meaning throughout the window.
namespace AppTheme {

inline const QColor background{0x12, 0x12, 0x12};
inline const QColor surface{0x1E, 0x1E, 0x1E};
inline const QColor accent{0x4D, 0xA3, 0xFF};
inline const QColor secondary{0x03, 0xDA, 0xC6};
inline const QColor error{0xCF, 0x66, 0x79};
inline const QColor text{0xE8, 0xE8, 0xE8};
inline const QColor mutedText{0x9A, 0x9A, 0x9A};
inline const QColor divider{0x2A, 0x2A, 0x2A};

// Status colours: online, needs attention, error or destructive, offline or inactive.
inline const QColor green{0x3D, 0xDC, 0x97};
inline const QColor amber{0xE8, 0x9B, 0x3C};
inline const QColor red{0xE8, 0x5D, 0x5D};
inline const QColor grey{0x9A, 0x9A, 0x9A};

// The style sheet of every widget of the window.
QString styleSheet();
// Dark palette, style sheet and the en-US locale on the application.
void apply(QApplication& app);

} // namespace AppTheme
