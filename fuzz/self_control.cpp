// The automatic-sequence messages fed raw bodies as they come off a broker
// (the first byte picks 2025 or 2026), each followed by a few ticks of the
// engine on a simulated 0202 tank.
#include <cstdint>
#include <string>

#include "control/device.h"
#include "control/self_control.h"
#include "core/json_ptr.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"

namespace {

long s_inputs = 0;

void tank()
{
    gpio_sim::reset();
    device_init(202);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gpio::select_backend(gpio::Backend::Sim);
    self_control_use_thread_for_test(false);
    self_control_set_publisher([](const char*, const char*, int) { return 1; });
    tank();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // the sim keeps every write: start afresh now and then
    if (++s_inputs % 1000 == 0)
        tank();
    json_ptr body(cJSON_ParseWithLength(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!cJSON_IsObject(body.get()))
        return 0;
    if (data[0] & 1)
        receive_self_contorl_date_mqtt(body.get());
    else
        receive_self_contorl_mqtt(body.get());
    for (int i = 0; i < 4 && get_self_control_index(); i++) {
        set_self_control_time_countfuntion();
        self_device_control_task();
    }
    return 0;
}
