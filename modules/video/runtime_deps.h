// The push verdict: whether the native WebRTC push may run in this process.
// The start-up package checks set it; a failed push start turns it off for
// the rest of the run, and nothing turns it back on.
#pragma once

bool runtime_deps_use_webrtc_push();
void runtime_deps_disable_webrtc_push();

// The outcome of the package checks (start-up, before the worker threads).
void runtime_deps_set_push_ok(bool ok);
// Tests: back to the state before the checks ran.
void runtime_deps_reset_for_test();
