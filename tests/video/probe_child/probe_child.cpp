// Runs the GStreamer probe of the runtime package checks once, in a
// process of its own (GStreamer reads its plugin set once per process),
// and prints the result and every log line: "<result>\n" then
// "<level> <text>\n" lines. The camera is the test pattern.
#include <cstdio>
#include <string>

#include "core/settings.h"
#include "logger/logger.h"
#include "video/stream_mode/runtime_deps.h"

int main()
{
    std::string lines;
    logger_set_test_sink([&](int level, const std::string& m) { lines += std::to_string(level) + " " + m + "\n"; });
    settings_mutable().camera_device = "test";
    int r = gst_check_required_plugins();
    logger_set_test_sink(nullptr);
    std::printf("%d\n%s", r, lines.c_str());
    return 0;
}
