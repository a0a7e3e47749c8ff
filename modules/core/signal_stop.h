// The one orderly stop: SIGTERM and SIGINT are taken by a thread of their
// own (sigwait), never by a handler, so the stop may lock and log freely.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread. Call it first in main,
// before any thread exists: every thread inherits the mask. (Children
// started through run_command get an empty mask back.)
void signal_stop_block(void);

// Starts the thread that waits for either signal. On the first one it runs
// stop(sig) and then ends the process by that same signal, so the exit
// status reads as before. 0, or -1 when the thread cannot be started.
int signal_stop_start(void (*stop)(int sig));
