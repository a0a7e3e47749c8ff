// The cloud-messaging settings: built-in values and refused values.
#include <gtest/gtest.h>

#include "core/settings.h"

namespace {

TEST(MessagingSettings, BuiltIn)
{
    settings_t s = settings_builtin();
    EXPECT_EQ(s.mqtt_port, 1883);
    EXPECT_EQ(s.mqtt_credential, "qeltu");
    EXPECT_EQ(s.ca_file, "");
    // The socket mode is held as text and turned into a number by settings_ipc_socket_mode.
    EXPECT_EQ(settings_ipc_socket_mode(s), 0660u);
    EXPECT_EQ(s.ipc_allowed_users, std::vector<std::string>{"orangepi"});
    EXPECT_EQ(s.default_stream_url.substr(s.default_stream_url.size() - 5), "?dev=");
    // The built-in verify key is exactly 16 bytes.
    EXPECT_EQ(s.verify_key.size(), 16u);  // an AES-128 key as it stands
}

TEST(MessagingSettings, Read)
{
    settings_t s;
    std::string error;
    // The socket mode is given as an octal string, so "0600" becomes 0600. An empty user list is
    // allowed, and a 24-character key is accepted, so the key length is not fixed at 16.
    ASSERT_TRUE(settings_parse(R"({"mqtt_port": 18830, "ipc_socket_mode": "0600",
        "ipc_allowed_users": [], "ca_file": "/ca.pem", "config_base_url": "https://localhost:1",
        "verify_key": "a-24-character-key-here!"})",
                               &s, &error))
        << error;
    EXPECT_EQ(s.mqtt_port, 18830);
    EXPECT_EQ(settings_ipc_socket_mode(s), 0600u);
    EXPECT_TRUE(s.ipc_allowed_users.empty());
    EXPECT_EQ(s.ca_file, "/ca.pem");
    EXPECT_EQ(s.verify_key, "a-24-character-key-here!");
}

class MessagingSettingsRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(MessagingSettingsRefused, IsMalformed)
{
    settings_t s;
    std::string error;
    EXPECT_FALSE(settings_parse(GetParam(), &s, &error));
    EXPECT_FALSE(error.empty());
}

// Ports 0 and 70000 are outside the port range, and fractional or quoted ports are refused. Mode
// "0999" is not octal and "01777" exceeds 0777. The number 432 equals 0660 but is refused because
// the mode must be a string. The user list must be an array, and the credential and key must be
// strings.
INSTANTIATE_TEST_SUITE_P(Values, MessagingSettingsRefused,
                         ::testing::Values(R"({"mqtt_port": 0})", R"({"mqtt_port": 70000})",
                                           R"({"mqtt_port": 1883.5})", R"({"mqtt_port": "1883"})",
                                           R"({"ipc_socket_mode": "0999"})", R"({"ipc_socket_mode": "01777"})",
                                           R"({"ipc_socket_mode": 432})", R"({"ipc_allowed_users": "orangepi"})",
                                           R"({"mqtt_credential": 5})", R"({"verify_key": 5})"));

}  // namespace
