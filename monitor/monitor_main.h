#pragma once
// The mains of MirovaneMonitor and MirovaneMonitorStop but the machine check.

#include "platform/host.h"

// Installs the SIGINT handler (it ends the monitor at once with status 0), then the
// framework's run sequence over the program object; returns only on a failure: 1 for
// a command line with any word, 2 (or 1 for -50) when the start-up failed.
int MirovaneMonitorMain(int argc, char** argv, platform::Host& host);

// Sends SIGINT to every running monitor, if there is one. Always 0.
int MirovaneMonitorStopMain(platform::Host& host);
