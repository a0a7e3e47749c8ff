// The one way this program runs another program: an argv spawned without a
// shell. Outside values (SSIDs, passwords, links, addresses) always travel
// as single argv elements; where a shell cannot be avoided (su -c, a pipe)
// they go through shell_quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct command_result_t {
    int status = -1;       // exit status; 128+N when killed by signal N; -1 not started
    bool timed_out = false;
    std::string output;    // standard output, when asked for
    int start_error = 0;   // errno of a start that failed (status -1)
};

struct command_options_t {
    bool capture_output = false;
    bool merge_stderr = false;      // with capture: standard error too
    int timeout_ms = -1;            // -1 waits for ever; on expiry the child is killed
    size_t max_output = 1 << 20;    // captured bytes beyond this are read and dropped
    std::vector<std::string> extra_env;  // "NAME=value" added to the child's environment
    bool detach = false;            // start and do not wait (new session; reaped in the background)
    int cwd_fd = -1;                // the child starts in this open folder (no path to redirect)
    // What the child writes and nobody takes in goes to /dev/null, as
    // "2>/dev/null" or "> /dev/null 2>&1" would send it: never onto the
    // controller's own terminal.
    bool quiet = false;
};

// Looks the program up on PATH as execvp does.
command_result_t run_command(const std::vector<std::string>& argv, const command_options_t& options = {});

// Convenience: exit status only.
int run_status(const std::vector<std::string>& argv, int timeout_ms = -1);

// 'it'\''s' quoting for the POSIX shell: the result is always one word.
std::string shell_quote(std::string_view value);
