// A desktop for the browser page: a temporary root with its own process
// list ("<root>/proc"), a stub su that runs the desktop user's command with
// sh, and a stub browser that records its arguments, enters itself in that
// process list and stays running until its entry is removed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/device_id.h"
#include "core/settings.h"
#include "mqtt/device_config.h"
#include "platform/fileroot.h"
#include "support/support.h"
#include "video/stream_mode/browser_page.h"
#include "video/stream_mode/runtime_deps.h"

namespace browser_fixture {

inline std::atomic<int64_t> s_now{1000000};
inline int64_t fake_now() { return s_now.load(); }

constexpr const char* kNumber = "AB020200000001";

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = settings();
        settings_mutable().root = root_.path();
        settings_mutable().startup_wait_scale = 0.001;
        settings_mutable().desktop_user = "tester";
        fileroot_set(root_.path());
        root_.sub("tmp");
        root_.sub("proc");
        root_.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_id_file_init();
        device_mqtt_topic_init();
        deviceconfig_reset_for_test();
        set_base("https://localhost/live?dev=");
        runtime_deps_reset_for_test();
        browser_reset_for_test();
        browser_set_clock_for_test(fake_now);
        s_now.store(1000000);

        stubs_.add_script("su", "[ \"$3\" = \"-c\" ] || exit 2\nexec sh -c \"$4\"\n");
        add_browser("chromium-browser");
        stubs_.add("pkill");
    }

    void TearDown() override
    {
        browser_reset_for_test();
        browser_set_clock_for_test(nullptr);
        runtime_deps_reset_for_test();
        device_identity_reset_for_test();
        deviceconfig_reset_for_test();
        settings_mutable() = saved_;
        fileroot_set("");
        remove_processes();  // the stub browsers end on their own
    }

    // A browser stub of this name on PATH.
    void add_browser(const std::string& name)
    {
        stubs_.add_script(name, "d='" + root_.path() + "/proc'/$$\n"
                                "mkdir -p \"$d\"\n"
                                "printf '%s\\000' \"$0\" \"$@\" > \"$d/cmdline\"\n"
                                "trap 'rm -rf \"$d\"; exit 0' TERM INT\n"
                                // a minute at most, should the test end without its teardown
                                "n=0\n"
                                "while [ -d \"$d\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                                "rm -rf \"$d\"\n");
    }

    void set_base(const std::string& base)
    {
        snprintf(g_mqtt_cam_config_t->video_url, sizeof g_mqtt_cam_config_t->video_url, "%s", base.c_str());
    }

    // An entry of the fixture's process list.
    void fake_process(int pid, const std::vector<std::string>& argv)
    {
        std::string text;
        for (const std::string& a : argv)
            text += a + std::string(1, '\0');
        root_.file("proc/" + std::to_string(pid) + "/cmdline", text);
    }

    // Every entry gone: the browsers "exit".
    void remove_processes()
    {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_.path() + "/proc", ec))
            std::filesystem::remove_all(e.path(), ec);
    }

    // The address of the page once a launch has seen it running.
    std::string page_url() const
    {
        char buf[800];
        return browser_get_stream_url_info(buf, sizeof buf, nullptr) == 0 ? buf : "";
    }

    std::vector<std::vector<std::string>> browser_calls() const { return stubs_.calls("chromium-browser"); }

    settings_t saved_;
    testsupport::TempDir root_;
    testsupport::StubCommands stubs_;
    testsupport::LogCapture log_;
};

}  // namespace browser_fixture
