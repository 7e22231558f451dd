#pragma once
// The whole of MirovaneAction's main but the machine check: the interrupt handler,
// the program object over the host's services, the framework's run sequence, and the
// exit status: the operation's outcome (0 done, 1 not done) once it has one, else
// the framework's status for the result (1 for a command-line error, 2 for a set-up
// failure).

#include "platform/host.h"

int MirovaneActionMain(int argc, char** argv, platform::Host& host);
