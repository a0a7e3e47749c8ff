// Internals of make_ice_session() that tests and the program's shutdown
// need beyond the Session interface.
#pragma once

namespace rtc::transport {

// A session's own thread outlives the Session object while it tears the
// layers down (TURN allocations are released, close_notify goes out).
// Waits until every such thread of the process has finished; false when
// timeout_ms passed first.
bool wait_for_sessions_ended(int timeout_ms);

// How many session threads are running now.
int running_sessions();

// Tests: how long Disconnected lasts before Failed (0: the built-in 20 s).
void set_disconnected_timeout_for_tests(int ms);

}  // namespace rtc::transport
