#pragma once

#include <QString>
#include <QStringList>

#include <QtGlobal>

// Opening the window's display. Without one the GUI toolkit ends the process with an abort and a
// page of plugin messages; this turns that into one line that suggests --headless.
//
// Alive around the construction of the QApplication: a fatal message of the toolkit prints
// noDisplayLine() with the toolkit's reason on standard error and ends the process with status 1.
// The toolkit's other messages are held and passed on, in order, when the guard ends.
class DisplayOpenGuard {
public:
    DisplayOpenGuard();
    ~DisplayOpenGuard();
    DisplayOpenGuard(const DisplayOpenGuard&) = delete;
    DisplayOpenGuard& operator=(const DisplayOpenGuard&) = delete;

    // Why no display can be opened, judged from the environment and the arguments before any GUI
    // object exists; empty when one may be.
    static QString missingDisplay(const QStringList& arguments);
    // "Brevant Roredi could not open a display (<reason>). Start it with --headless …"
    static QString noDisplayLine(const QString& reason);
};
