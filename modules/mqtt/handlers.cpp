/*
 * Keeps the one handler table as a function-local static and logs the name of an empty slot.
 */
#include "mqtt/handlers.h"

#include "logger/logger.h"

mqtt_handlers_t& mqtt_handlers(void)
{
    static mqtt_handlers_t s_handlers;
    return s_handlers;
}

void mqtt_handler_missing(const char* name) { my_zlog_notice("%s is not part of this build yet", name); }
