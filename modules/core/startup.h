// The staged start-up table and its walk.
#pragma once

#include <cstddef>
#include <optional>

struct init_step_t {
    int stage;            // 0 to 5
    const char* name;     // for reading the table; never logged
    int (*fn)(void);      // 0 success
    int fatal;            // 1: a failure ends start-up
    int exit_code;        // main's result when this fatal row fails
    const char* message;  // logged on failure
};

const char* init_stage_name(int stage);

// Walks the rows in order. Returns the exit code of the first fatal row
// that failed, or nothing when every row has run.
std::optional<int> init_steps_run(const init_step_t* rows, size_t count);

// A row whose subsystem is not part of this build: logs and succeeds.
int init_step_not_built(const char* name);

// Row 1's wrapper.
int init_wiringpi(void);
