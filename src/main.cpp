#include <QApplication>
#include <QCoreApplication>

#include "services/app_main.h"

int main(int argc, char** argv) { return runApplication(argc, argv); }
