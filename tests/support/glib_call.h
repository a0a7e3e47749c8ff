// Running a step on the thread of a GLib main loop and waiting for it.
#pragma once

#include <glib.h>

#include <functional>

namespace testsupport {

// Runs fn on the thread that runs ctx's loop (nullptr: the default
// context) and returns once it has run. What the caller wrote before the
// call is visible to fn, and what fn wrote is visible after it, to
// ThreadSanitizer as well: the hand-over also goes through a mutex of
// ours, as GLib's own (a futex) is not seen.
void run_on_context(GMainContext* ctx, const std::function<void()>& fn);

}  // namespace testsupport
