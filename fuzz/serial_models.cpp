// What the serial models and the pan-tilt head take from outside: one read
// of the positioning receiver, one read of the relay board, and the
// joystick object of message 7. The first byte chooses; the rest is the
// input as it arrives.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "control/models/car0105.h"
#include "control/models/pg0403.h"
#include "control/models/ptz.h"
#include "core/device_state.h"
#include "platform/gpio.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void head_in_range()
{
    const ptz_state_t s = ptz_driver_state();
    for (const ptz_axis_t* a : {&s.pan, &s.tilt}) {
        check(std::isfinite(a->pos) && std::isfinite(a->target) && std::isfinite(a->vel));
        check(a->pos >= a->min_angle && a->pos <= a->max_angle);
    }
    check(std::isfinite(s.joy_x) && std::isfinite(s.joy_y) && std::isfinite(s.joy_r));
    check(s.joy_r >= 0 && s.joy_r <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        // the empty backend: the sim's call history would grow without end
        gpio::select_backend(gpio::Backend::None);
        g_device_type.store(401);
        ptz_reset_for_test(true);
        ptz_driver_init();
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const unsigned char* in = data + 1;
    const ssize_t n = static_cast<ssize_t>(size - 1);
    switch (data[0] % 3) {
    case 0: {
        int tag = pg0403_serial_record(in, n);
        check(tag >= -1 && tag <= 29);
        if (tag >= 0)
            check(n > 16 && in[8] == tag && in[10] == 1);
        break;
    }
    case 1:
        if (car0105_valid_reply(in, n))
            check(n >= 3);
        break;
    default: {
        cJSON* j = cJSON_ParseWithLength(reinterpret_cast<const char*>(in), static_cast<size_t>(n));
        ptz_driver_set_joystick_json(j);
        cJSON_Delete(j);
        for (int i = 0; i < 3; i++)
            ptz_driver_pass();
        head_in_range();
        break;
    }
    }
    return 0;
}
