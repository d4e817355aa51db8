/*
 * Hands argc and argv to runApplication and returns its exit code.
 */
#include <QApplication>
#include <QCoreApplication>

#include "ui/app_main.h"

int main(int argc, char** argv) {
    return runApplication(argc, argv);
}
