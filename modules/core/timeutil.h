// The program's sleeps and clocks (platform/delay.h), with the start-up
// wait that follows the settings.
#pragma once

#include "platform/delay.h"

// A start-up wait or retry pause, scaled by the "startup_wait_scale"
// setting (periodic ticks never go through here); scaled, it is never
// shorter than 10 ms (or the requested time, when that is shorter) and
// never longer than the requested time.
void delay_startup_ms(int ms);
