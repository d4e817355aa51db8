/*
 * Holds back Qt's messages while the QApplication is being built. The constructor installs
 * whileOpening, which keeps each non-fatal message in a file-level list. On a fatal message it
 * prints a single no-display line and exits with status 1. The destructor restores the previous
 * handler and replays the held messages to it in order. The handler and the list are process-wide,
 * so two guards must not overlap.
 */
#include "ui/display_open_guard.h"

#include <QList>

#include <cstdio>
#include <cstdlib>

namespace {

// One held message with its context; the context's char pointers are stored as they are, not
// copied.
struct HeldMessage {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};

QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> held;

void whileOpening(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        held.append({type, context.file, context.line, context.function, context.category, message});
        return;
    }
    // The toolkit's reason: its first message about the display, else its first message.
    QString reason = message.section(QLatin1Char('\n'), 0, 0);
    for (const HeldMessage& m : held)
        if (m.text.contains(QStringLiteral("display"), Qt::CaseInsensitive)) {
            reason = m.text;
            break;
        }
    if (reason.isEmpty() && !held.isEmpty())
        reason = held.constFirst().text;
    std::fprintf(stderr, "%s\n", DisplayOpenGuard::noDisplayLine(reason.trimmed()).toLocal8Bit().constData());
    std::fflush(stderr);
    std::fflush(stdout);
    // The toolkit is half built: leave without running its destructors.
    std::_Exit(1);
}

} // namespace

DisplayOpenGuard::DisplayOpenGuard() {
    // Clears anything left over from an earlier guard before taking over.
    held.clear();
    previousHandler = qInstallMessageHandler(whileOpening);
}

DisplayOpenGuard::~DisplayOpenGuard() {
    qInstallMessageHandler(previousHandler);
    const QList<HeldMessage> messages = std::move(held);
    held.clear();
    // Without a previous handler the held messages are dropped.
    if (!previousHandler)
        return;
    for (const HeldMessage& m : messages) {
        const QMessageLogContext context(m.file, m.line, m.function, m.category);
        previousHandler(m.type, context, m.text);
    }
}

QString DisplayOpenGuard::missingDisplay(const QStringList& arguments) {
    // Another platform plugin (offscreen, vnc, eglfs…) was asked for: only trying it tells.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")) ||
        arguments.contains(QStringLiteral("--platform")))
        return QString();
    // A missing display means both variables are unset; either one set lets the attempt go ahead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("DISPLAY and WAYLAND_DISPLAY are not set");
    return QString();
}

QString DisplayOpenGuard::noDisplayLine(const QString& reason) {
    return QStringLiteral("Brevant Roredi could not open a display (%1). Start it with --headless to run "
                          "the bridge without a window.")
        .arg(reason);
}
