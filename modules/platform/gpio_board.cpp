// The board's own library, loaded at run time so that its C symbols never
// meet ours at link time. Its functions are the backend's table as they are.
#include <dlfcn.h>

#include "platform/gpio_backend.h"

namespace {

#ifdef VC_HAVE_WIRINGPI
template <typename T>
bool sym(void* h, const char* name, T& out)
{
    out = reinterpret_cast<T>(dlsym(h, name));
    return out != nullptr;
}

// Loaded once; the library stays for the life of the process.
const gpio_ops_t* load()
{
    static gpio_ops_t table;
    void* h = dlopen("libwiringPi.so", RTLD_NOW | RTLD_GLOBAL);
    if (!h)
        return nullptr;
    bool ok = sym(h, "wiringPiSetup", table.setup) && sym(h, "pinMode", table.pin_mode) &&
              sym(h, "pullUpDnControl", table.pull_up_dn) && sym(h, "digitalWrite", table.digital_write) &&
              sym(h, "digitalRead", table.digital_read) && sym(h, "pwmWrite", table.pwm_write) &&
              sym(h, "pwmSetClock", table.pwm_set_clock) && sym(h, "pwmSetRange", table.pwm_set_range) &&
              sym(h, "softPwmCreate", table.soft_pwm_create) && sym(h, "softPwmWrite", table.soft_pwm_write);
    return ok ? &table : nullptr;
}
#else
const gpio_ops_t* load() { return nullptr; }
#endif

}  // namespace

const gpio_ops_t* gpio_board_ops()
{
    static const gpio_ops_t* table = load();
    return table;
}

bool gpio_board_built()
{
#ifdef VC_HAVE_WIRINGPI
    return true;
#else
    return false;
#endif
}
