// What stops start-up or keeps the controller from its broker, said on
// standard error besides the log: run by hand that is the terminal, under
// systemd the journal, where an operator looks first.
//
// Each cause (a short fixed name: "ipc", "broker 0", "camera" ...) is said
// once, and again only when its text changes, so a broker that refuses
// every few seconds says so once, not at every retry. The log keeps its own
// lines; nothing here writes to it.
#pragma once

#include <string>

// Writes `text` and a line feed to standard error unless it is what this
// cause said last. Control characters are escaped as in the log.
void notice_failure(const std::string& cause, const std::string& text);

// The cause is over (connected, opened): its next failure is said again,
// even with the same text.
void notice_cleared(const std::string& cause);

// Tests: forgets every cause.
void notice_reset_for_test(void);
