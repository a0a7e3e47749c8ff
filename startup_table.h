// The controller's start-up table (the rows main walks).
#pragma once

#include <cstddef>

#include "core/startup.h"

// The rows in order, and their number in count.
const init_step_t* startup_steps(size_t* count);
