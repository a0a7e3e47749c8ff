// The stream settings: package tables, browser, desktop user, program
// folder, archive password and the ICE gathering addresses.
#include <gtest/gtest.h>

#include "core/settings.h"

namespace {

TEST(StreamSettings, BuiltInAndRead)
{
    settings_t b = settings_builtin();
    EXPECT_EQ(b.push_packages.front(), "gstreamer1.0-nice=0.1.18-2");
    EXPECT_EQ(b.browser_packages.front(), "chromium-browser=1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130");
    EXPECT_EQ(b.kavel_archive_password, "mukt9374815");
    EXPECT_EQ(settings_kavel_dir(b), "/home/orangepi/kavel");

    // a Debian machine names its own packages and browser
    settings_t s;
    std::string error;
    ASSERT_TRUE(settings_parse(R"({"push_packages":["gstreamer1.0-nice","gstreamer1.0-plugins-ugly",
        "gstreamer1.0-alsa"],"browser_packages":["chromium","xdotool"],"browser_command":"chromium",
        "browser_process_text":"/usr/lib/chromium/chromium","browser_window_class":"chromium",
        "desktop_user":"pi","desktop_home":"/home/pi/"})",
                               &s, &error))
        << error;
    EXPECT_EQ(s.push_packages.size(), 3u);
    EXPECT_EQ(s.browser_command, "chromium");
    EXPECT_EQ(settings_kavel_dir(s), "/home/pi/kavel");
    s.kavel_dir = "/opt/kavel";
    EXPECT_EQ(settings_kavel_dir(s), "/opt/kavel");

    // ICE gathers on every interface unless addresses are named
    EXPECT_TRUE(b.ice_local_addresses.empty());
    ASSERT_TRUE(settings_parse(R"({"ice_local_addresses":["127.0.0.1","::1"]})", &s, &error)) << error;
    EXPECT_EQ(s.ice_local_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

class StreamSettingsRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamSettingsRefused, IsMalformed)
{
    settings_t s;
    std::string error;
    EXPECT_FALSE(settings_parse(GetParam(), &s, &error));
    EXPECT_FALSE(error.empty());
}

// Values that would reach su, sudo or apt-get as an option or two words.
INSTANTIATE_TEST_SUITE_P(Values, StreamSettingsRefused,
                         ::testing::Values(R"({"push_packages":["-o=APT::x"]})", R"({"push_packages":["a b"]})",
                                           R"({"browser_packages":[""]})", R"({"push_packages":"a"})",
                                           R"({"desktop_user":"-c"})", R"({"desktop_user":"a b"})",
                                           R"({"desktop_user":""})", R"({"browser_command":""})",
                                           R"({"desktop_home":"home"})", R"({"kavel_dir":"kavel"})",
                                           R"({"kavel_archive_password":5})",
                                           // names and typos would gather no candidate at all
                                           R"({"ice_local_addresses":["localhost"]})",
                                           R"({"ice_local_addresses":["10.0.0.300"]})",
                                           R"({"ice_local_addresses":"127.0.0.1"})"));

}  // namespace
