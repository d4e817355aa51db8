// Shared main of every test executable: the Qt application object first, then GoogleTest.
#include <gtest/gtest.h>

#ifdef ROREDI_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include "core/app_logger.h"

int main(int argc, char** argv) {
    // A bridge made by a test (in process or as a child) never searches the machine's real
    // networks for printers: tests hand in their own finders.
    qputenv("ROREDI_NO_LAN_DISCOVERY", "1");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    // Keep test output readable; tests read the rings instead.
    AppLogger::instance().setConsoleEnabled(qEnvironmentVariableIsSet("ROREDI_TEST_LOG"));
    return RUN_ALL_TESTS();
}
