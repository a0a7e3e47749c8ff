// Whether the native WebRTC push may run in this process. The start-up
// package checks give the verdict; a failed push start takes it back for
// the rest of the run, and nothing gives it again. The push asks and takes
// it back here; the package checks above it decide and supply the fallback.
#pragma once

bool push_verdict_usable();
// The checks' outcome (start-up, before the worker threads).
void push_verdict_set(bool ok);
// Takes the verdict back for good: logs and runs the fallback (the browser
// packages); only the first call acts.
void push_verdict_revoke();
// What a revoke runs after it logged, set by the package checks.
void push_verdict_set_fallback(void (*fallback)(void));
// Tests: back to no verdict, nothing revoked.
void push_verdict_reset_for_test();
