/*
 * Runs a table of start-up steps in order. init_steps_run logs each stage change and counts a null
 * step function as success. It warns and continues on a failing non-fatal row, and stops at the
 * first failing fatal row with that row's exit code. nullopt means no fatal failure.
 */
#include "core/startup.h"

#include <string>

#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "platform/gpio.h"

const char* init_stage_name(int stage)
{
    static const char* const names[] = {"core", "platform_driver", "app", "device_driver", "module_service", "runtime"};
    // Stages 0 to 5 have names; any other stage reads "unknown".
    if (stage < 0 || stage > 5)
        return "unknown";
    return names[stage];
}

std::optional<int> init_steps_run(const init_step_t* rows, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const init_step_t& row = rows[i];
        if (i > 0 && row.stage != rows[i - 1].stage)
            my_zlog_info("app init stage: %s", init_stage_name(row.stage));
        int rc = row.fn ? row.fn() : 0;
        if (rc == 0)
            continue;
        if (!row.fatal) {
            my_zlog_warn("%s", row.message);
            continue;
        }
        my_zlog_error("%s", row.message);
        // the step's own line says why; this one that the run ends here
        notice_failure("startup", std::string(row.message) + " (start-up ends, exit status " +
                                      std::to_string(row.exit_code & 0xff) + ")");
        return row.exit_code;
    }
    return std::nullopt;
}

int init_step_not_built(const char* name)
{
    my_zlog_notice("start-up step %s is not part of this build yet", name);
    return 0;
}

int init_wiringpi(void)
{
    return wiringPiSetup() == -1 ? -1 : 0;
}
