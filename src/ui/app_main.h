#pragma once

// The program: parses the command line, then starts the window or the headless bridge.
int runApplication(int argc, char** argv);
