/*
 * Turns a captured camera error into a short kind and a readable detail. It rethrows the error and
 * picks a text from its type. For socket errors and closed streams it also looks at the message.
 * Any other exception falls back to "error" with its own text.
 */
#include "printers/bambu/bambu_camera_failure.h"

#include "core/clock.h"

CamFailure CamFailure::classify(std::exception_ptr error) {
    try {
        // Rethrowing is how the stored exception is matched against the catch clauses by type.
        std::rethrow_exception(error);
    } catch (const CameraTlsError& e) {
        return {QStringLiteral("TLS handshake failed"), e.message()};
    } catch (const SystemIoError& e) {
        // Lowercasing makes the "refused" and "timed out" checks ignore case.
        const QString text = e.message().toLower();
        if (text.contains(QLatin1String("refused")))
            return {
                QStringLiteral("refused"),
                QStringLiteral("printer refused the camera connection \u2014 its single camera slot is taken "
                               "(another app such as Bambu Handy/Studio, or a connection the printer has not "
                               "released yet)")};
        if (text.contains(QLatin1String("timed out")))
            return {QStringLiteral("no answer"),
                    QStringLiteral("no response on the camera port (printer off, asleep, or unreachable from "
                                   "this computer)")};
        // A socket error with neither phrase keeps its original message.
        return {QStringLiteral("network error"), e.message()};
    } catch (const TimeoutError&) {
        return {QStringLiteral("no image"),
                QStringLiteral(
                    "connected but no frame arrived \u2014 wrong LAN access code, camera turned off, or "
                    "the printer is not streaming")};
    } catch (const CameraStreamClosed& e) {
        // Matches the "Socket closed before <n> bytes" message. Other stream-closed messages pass
        // through unchanged.
        if (e.message().contains(QLatin1String("closed")))
            return {QStringLiteral("closed by printer"),
                    QStringLiteral("printer closed the connection before sending a frame (often a rejected "
                                   "access code)")};
        return {QStringLiteral("error"), e.message()};
    } catch (const ChamberProtocolError& e) {
        return {QStringLiteral("bad frame"), e.message()};
    } catch (const std::exception& e) {
        return {QStringLiteral("error"), errorText(e)};
    } catch (...) {
        return {QStringLiteral("error"), QStringLiteral("unknown error")};
    }
}
