// The network set-up settings: built-in values, a file's values and
// refused values.
#include <gtest/gtest.h>

#include "core/settings.h"

namespace {

TEST(NetworkSettings, BuiltIn)
{
    settings_t s = settings_builtin();
    EXPECT_EQ(s.wifi_default_ssid, "vorna");
    EXPECT_EQ(s.wifi_default_password, "90618273");
    EXPECT_EQ(s.agent_port, 18888);
    EXPECT_EQ(s.log_port, 18889);
    EXPECT_EQ(s.log_fetch_password, "plov418");
    EXPECT_EQ(s.vpn_installer_url.rfind("https://", 0), 0u);
    // Eight targets are required. Index 6 must use https and index 7 plain http.
    ASSERT_EQ(s.connectivity_targets.size(), 8u);  // six ping targets, the 204 endpoint twice
    EXPECT_EQ(s.connectivity_targets[6].rfind("https://", 0), 0u);
    EXPECT_EQ(s.connectivity_targets[7].rfind("http://", 0), 0u);
}

TEST(NetworkSettings, Read)
{
    settings_t s;
    std::string error;
    // An empty target list is accepted. The agent and log ports may be moved to other valid ports.
    ASSERT_TRUE(settings_parse(R"({"agent_port": 28888, "log_port": 28889, "connectivity_targets": [],
        "wifi_default_ssid": "factory", "log_fetch_password": "x"})",
                               &s, &error))
        << error;
    EXPECT_EQ(s.agent_port, 28888);
    EXPECT_EQ(s.log_port, 28889);
    EXPECT_TRUE(s.connectivity_targets.empty());
    EXPECT_EQ(s.wifi_default_ssid, "factory");
    EXPECT_EQ(s.log_fetch_password, "x");
}

class NetworkSettingsRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkSettingsRefused, IsMalformed)
{
    settings_t s;
    std::string error;
    EXPECT_FALSE(settings_parse(GetParam(), &s, &error));
    EXPECT_FALSE(error.empty());
}

// The refused values are a port of 0 or 65536, and a target that starts with "-" or holds a space,
// since either would reach a command as an option or as two words. Also refused are an installer
// URL over plain http, an empty network name and a password given as a number.
INSTANTIATE_TEST_SUITE_P(Values, NetworkSettingsRefused,
                         ::testing::Values(R"({"agent_port": 0})", R"({"log_port": 65536})",
                                           R"({"connectivity_targets": ["-f"]})",
                                           R"({"connectivity_targets": ["two words"]})",
                                           R"({"vpn_installer_url": "http://tailscale.com/install.sh"})",
                                           R"({"wifi_default_ssid": ""})", R"({"log_fetch_password": 1})"));

}  // namespace
