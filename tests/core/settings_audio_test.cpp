// The audio settings: prompt folder and storage, the sound server's
// profile file, and the text-to-speech service with its credentials.
#include <gtest/gtest.h>

#include "core/settings.h"

namespace {

TEST(AudioSettings, BuiltInAndRead)
{
    settings_t b = settings_builtin();
    EXPECT_EQ(b.prompt_dir, "/home/orangepi/audio");
    EXPECT_EQ(b.prompt_base_url.rfind("https://", 0), 0u);
    EXPECT_EQ(b.prompt_base_url.substr(b.prompt_base_url.size() - 10), "car/audio/");
    EXPECT_EQ(b.pulse_profile_file, "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf");
    EXPECT_EQ(b.tts_app_id, "8162934071");
    EXPECT_EQ(b.tts_token, "7HqaLx_PEwnzdK2cUyRgIMTTW3j8N1pb");

    settings_t s;
    std::string error;
    // Values from a file replace the built-in ones. Loopback HTTPS addresses with explicit ports
    // are accepted for both the prompts and the speech service.
    ASSERT_TRUE(settings_parse(R"({"prompt_dir":"/srv/prompts","prompt_base_url":"https://127.0.0.1:8443/car/audio/",
        "pulse_profile_file":"/etc/pulse/profile.conf","tts_base_url":"https://127.0.0.1:8444",
        "tts_app_id":"1","tts_token":"t"})",
                               &s, &error))
        << error;
    EXPECT_EQ(s.prompt_dir, "/srv/prompts");
    EXPECT_EQ(s.tts_base_url, "https://127.0.0.1:8444");
    EXPECT_EQ(s.tts_token, "t");
}

class AudioSettingsRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(AudioSettingsRefused, IsMalformed)
{
    settings_t s;
    std::string error;
    // The refused values are prompt URLs over plain http or without the trailing slash, a speech
    // URL over http or empty, a relative prompt folder, an empty profile file and a token given as
    // a number. Each must fail with a non-empty error.
    EXPECT_FALSE(settings_parse(GetParam(), &s, &error));
    EXPECT_FALSE(error.empty());
}

// Speech, prompts and their credentials travel over verified HTTPS only.
INSTANTIATE_TEST_SUITE_P(Values, AudioSettingsRefused,
                         ::testing::Values(R"({"prompt_base_url":"http://x/car/audio/"})",
                                           R"({"prompt_base_url":"https://x/car/audio"})",
                                           R"({"tts_base_url":"http://x"})", R"({"tts_base_url":""})",
                                           R"({"prompt_dir":"audio"})", R"({"pulse_profile_file":""})",
                                           R"({"tts_token":7})"));

}  // namespace
