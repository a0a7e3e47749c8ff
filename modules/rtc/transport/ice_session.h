// Internals of make_ice_session() that tests and the program's shutdown
// need beyond the Session interface.
#pragma once

namespace rtc::transport {

// A session's own thread outlives the Session object while it tears the
// layers down (TURN allocations are released, close_notify goes out).
// Waits until every such thread of the process has finished; false when
// timeout_ms passed first.
bool wait_for_sessions_ended(int timeout_ms);

// Shutdown: ends every session still open, without callbacks, and joins
// every session thread. False when some thread was still running after
// timeout_ms (an error in the log names how many).
bool end_all_sessions(int timeout_ms);
// True on a session's own thread (where end_all_sessions cannot wait).
bool on_session_thread();

// Tests: how long Disconnected lasts before Failed (0: the built-in 20 s).
void set_disconnected_timeout_for_tests(int ms);

}  // namespace rtc::transport
