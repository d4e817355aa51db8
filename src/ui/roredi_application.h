#pragma once

#include <QApplication>
#include <QCoreApplication>

#include "services/uncaught_errors.h"

// Application objects whose event dispatch logs an error that escaped a handler instead of
// ending the process.
template <typename Base> class RorediApplication : public Base {
public:
    RorediApplication(int& argc, char** argv) : Base(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Base::notify(receiver, event);
        } catch (...) {
            reportUncaughtEventError(std::current_exception());
            return false;
        }
    }
};
