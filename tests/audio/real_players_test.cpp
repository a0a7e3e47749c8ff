// The argv the controller builds, against the real ffplay and ffmpeg from
// Debian on a clip made here: SDL's dummy audio for ffplay, and for ffmpeg
// ALSA's default device routed to a null device by this test's own
// configuration. And the whole way over a local broker: 2001 and 2027 in,
// 3001 and 3020 out on the device's topic.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <openssl/evp.h>

#include "audio/audio_play.h"
#include "audio_fixture.h"
#include "core/device_id.h"
#include "core/json_ptr.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/handlers.h"
#include "mqtt/mqtt_client.h"
#include "platform/command.h"
#include "support/broker.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using namespace testsupport;

namespace {

// Checks the fixed /usr/bin paths, not PATH, because the wrapper scripts in SetUp call exactly
// those paths; if either is missing, the whole fixture is skipped.
bool have_real_players()
{
    return std::filesystem::exists("/usr/bin/ffplay") && std::filesystem::exists("/usr/bin/ffmpeg");
}

// Environment variables for the scope of a test.
class ScopedEnv {
public:
    // Saves the current value, or the fact that there was none, on every call before overwriting
    // it. If the same name is set twice there are two entries, and the destructor's reverse walk
    // restores the oldest one last, so the value from before the first set is what remains.
    void set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        setenv(name, value.c_str(), 1);
    }
    // Restores in reverse order of setting. A saved nullopt means the variable did not exist, so
    // it is removed rather than set to an empty string.
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    // Pairs of a variable name and its value before this object changed it (nullopt when it was
    // unset).
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class RealPlayers : public audiotest::AudioTest {
protected:
    void SetUp() override
    {
        // Skipping here returns before the base SetUp runs, so no stubs, roots or clip are made
        // for a skipped test.
        if (!have_real_players())
            GTEST_SKIP() << "ffplay and ffmpeg are not installed";
        // Must run first: the stubs directory and root used below come from the base fixture.
        audiotest::AudioTest::SetUp();
        // the real programs, with a record of how each ended
        for (const char* p : {"ffplay", "ffmpeg"})
            stubs.add_script(p, std::string("/usr/bin/") + p + " \"$@\"\nrc=$?\necho $rc >> \"$(dirname \"$0\")/." + p +
                                    "-rc\"\nexit $rc\n");
        // Each wrapper runs the real binary with all its arguments, appends the exit status to a
        // hidden .<name>-rc file beside the script, and exits with the same status, so the
        // controller sees the real outcome. This folder holds only the ALSA configuration that
        // HOME will point to.
        home = root.sub("home-for-alsa");
        // Makes ALSA's default PCM a null device, so ffmpeg's "-f alsa default" output can succeed
        // without sound hardware.
        write_file(home + "/.asoundrc", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
        env.set("HOME", home);
        // SDL's dummy driver lets ffplay open an audio output on a machine with no audio device.
        env.set("SDL_AUDIODRIVER", "dummy");
        // The apostrophe, double quotes, spaces and parentheses change the name if it passes
        // through anything other than a single argv element; the first test checks that ffplay's
        // last argument equals it exactly.
        clip = root.path() + "/clips/it's a \"clip\" (1).mp3";
        std::filesystem::create_directories(root.path() + "/clips");
        command_options_t o;
        o.capture_output = true;
        o.merge_stderr = true;
        o.timeout_ms = 60000;
        // lavfi generates a 0.3 s, 440 Hz sine that is encoded as MP3. -y overwrites and -nostdin
        // keeps ffmpeg from reading the terminal; the 60 s timeout bounds the run.
        command_result_t r = run_command({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                          "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-c:a",
                                          "libmp3lame", clip},
                                         o);
        // stderr is merged into the captured output, so a failed generation prints ffmpeg's own
        // error.
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Splits the rc file into one entry per run. A last line without a newline is kept: for
    // "0\n1", nl=1 gives "0" and pos=2, then nl is npos, so substr takes "1" and pos jumps to the
    // end.
    std::vector<std::string> endings(const std::string& player) const
    {
        std::vector<std::string> out;
        std::string text = read_file(stubs.dir() + "/." + player + "-rc");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }

    // Declared before home and clip, so it is destroyed after them, when the fixture object goes,
    // restoring HOME and SDL_AUDIODRIVER.
    ScopedEnv env;
    std::string home;
    std::string clip;
};

TEST_F(RealPlayers, LinkClipAndPromptThroughFfplay)
{
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "audioLink", clip.c_str());
    cJSON_AddStringToObject(body, "key", "k");
    cJSON_AddNumberToObject(body, "status", 0);
    cJSON_AddNumberToObject(body, "volume", 1.25);
    // A link request: one cycle pass must play it through ffplay and publish exactly one answer
    // carrying status 1.
    audioplay_mqtt_receive(body);
    cJSON_Delete(body);
    audioplay_cycle_pass();
    EXPECT_EQ(audioplay_state().status, 1);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_NE(published()[0].payload.find("\"status\":1"), std::string::npos);

    std::filesystem::copy_file(clip, prompts + "/DrivingLevel9.mp3");
    // The second ffplay run is a prompt queued locally and played by the next cycle pass; the
    // third is played directly by play_audio_file.
    local_queue_play("DrivingLevel9.mp3", "zh");
    audioplay_cycle_pass();

    std::filesystem::copy_file(clip, prompts + "/connectionSuccessful.mp3");
    play_audio_file("connectionSuccessful.mp3");

    // Three runs, each exiting 0, in the order link, queued prompt, direct prompt.
    EXPECT_EQ(endings("ffplay"), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_EQ(stubs.calls("ffplay")[0].back(), clip);
    // Nothing at warning level or above may be logged on this path.
    for (auto& l : log.lines())
        EXPECT_LT(l.first, LOG_LEVEL_WARN) << l.second;
}

// ffplay ends with status 0 also when it could not open what it was given;
// such a link is answered as failed (2), never as played.
TEST_F(RealPlayers, LinkThatCannotBeOpenedIsAnsweredAsFailed)
{
    struct dead_case_t {
        const char* name;
        std::string link;
        std::vector<std::pair<const char*, std::string>> env;
        std::string said;  // the start of ffplay's line in the warning
    };
    // A port taken free and left unused, so a connection to it is refused.
    const std::string refused = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x.mp3";
    // Text content under an .mp3 name.
    const std::string text = root.file("clips/notes.mp3", "not audio at all\n");
    // The last case gives ffplay a valid clip but points SDL at ALSA with a device name that does
    // not exist, so the failure comes from output; its warning starts differently from the others.
    const dead_case_t cases[] = {
        {"missing file", root.path() + "/no/such.mp3", {}, "ffplay: " + root.path() + "/no/such.mp3: "},
        {"refused connection", refused, {}, "ffplay: " + refused + ": "},
        {"not audio", text, {}, "ffplay: " + text + ": "},
        {"no audio device", clip, {{"SDL_AUDIODRIVER", "alsa"}, {"AUDIODEV", "no-such-device"}},
         "ffplay: Failed to open file '" + clip + "'"},
    };
    for (const dead_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to one iteration, so each case's variables are undone before the next case.
        ScopedEnv case_env;
        for (const auto& [name, value] : c.env)
            case_env.set(name, value);
        published_clear();
        log.clear();
        // Removes the rc file so that endings() sees only this case's run.
        std::remove((stubs.dir() + "/.ffplay-rc").c_str());
        cJSON* body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "audioLink", c.link.c_str());
        cJSON_AddStringToObject(body, "key", "k");
        cJSON_AddNumberToObject(body, "status", 0);
        cJSON_AddNumberToObject(body, "volume", 1);
        audioplay_mqtt_receive(body);
        cJSON_Delete(body);
        audioplay_cycle_pass();
        // ffplay exits 0 yet the state is 2, so the failure is not taken from the exit status; the
        // warning check below requires ffplay's own message to reach the log.
        EXPECT_EQ(endings("ffplay"), std::vector<std::string>{"0"});
        EXPECT_EQ(audioplay_state().status, 2);
        ASSERT_EQ(published().size(), 1u);
        EXPECT_NE(published()[0].payload.find("\"status\":2"), std::string::npos) << published()[0].payload;
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "播放失败"));
        bool said = false;
        // rfind with position 0 tests for a prefix: only a warning that starts with c.said counts.
        for (auto& l : log.lines())
            said = said || (l.first == LOG_LEVEL_WARN && l.second.rfind(c.said, 0) == 0);
        EXPECT_TRUE(said) << c.said;
    }
}

// EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, hence the extra
// byte; resizing to the returned length drops it. For 5 bytes: (5+2)/3=2 groups, so 8 characters
// and a 9-byte buffer, and n=8.
std::string base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST_F(RealPlayers, SpeechThroughFfmpegOnTheAlsaDefault)
{
    HttpsServer server;
    const std::string mp3 = read_file(clip);
    // The service answer carries the real clip, so the decoded file must be a playable MP3.
    server.push({200, R"({"code":3000,"message":"Success","data":")" + base64(mp3) + "\"}"});
    settings_mutable().tts_base_url = server.base_url();
    // The test CA lets the client accept the local server's certificate.
    settings_mutable().ca_file = test_ca().ca_cert;
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "type", "tts_audio");
    cJSON_AddStringToObject(body, "date", "hello");
    cJSON_AddNumberToObject(body, "status", 1);
    cJSON_AddNumberToObject(body, "volume", 1.5);
    ASSERT_EQ(mqtt_audio_tts(body), 0);
    cJSON_Delete(body);
    audioplay_cycle_pass();
    // One cycle pass fetches the answer and writes the decoded bytes, which must equal the clip
    // exactly.
    EXPECT_EQ(read_file(tts_audio_path()), mp3);
    // ffmpeg is started detached, so its exit record can appear after the cycle pass returns; the
    // test waits up to 30 s for it.
    ASSERT_TRUE(eventually([&] { return !endings("ffmpeg").empty(); }, 30000));
    EXPECT_EQ(endings("ffmpeg"), (std::vector<std::string>{"0"}));
}

// --- over the broker ----------------------------------------------------------

constexpr const char* kNumber = "AB020200000001";

class OverTheBroker : public audiotest::AudioTest {
protected:
    void SetUp() override
    {
        audiotest::AudioTest::SetUp();
        // A null publisher puts back the real publishing path, so answers travel through the
        // broker to the probe.
        audio_set_publisher_for_test(nullptr);  // the real pool
        settings_t& s = settings_mutable();
        s.mqtt_credential = "qeltu";
        s.mqtt_port = broker.port();
        // The identity file is written first, then identity, topic and device configuration are
        // reset and rebuilt from it in this order; the topic depends on the number read.
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        deviceconfig_reset_for_test();
        mqtt_set_timing_for_test(50, 200, 30000, 100);
        mqtt_handlers_t& h = mqtt_handlers();
        h.audioplay_mqtt_receive = audioplay_mqtt_receive;
        h.mqtt_audio_tts = mqtt_audio_tts;
        // The probe subscribes to the device's number topic, where the answers are published.
        probe = std::make_unique<MqttProbe>(broker.host(), broker.port());
        ASSERT_TRUE(probe->subscribe(kNumber));
        snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "127.0.0.1");
        g_mqtt_cam_config_t->mqtt_count = 1;
        // The reconnect loop runs the client on its own thread; the test waits for its connected
        // log line before going on.
        worker = std::thread([] { thread_mqtt_reconnect(nullptr); });
        ASSERT_TRUE(eventually([&] { return log.has_text("MQTT已连接 127.0.0.1"); }, 20000));
        // Drives cycle passes every 20 ms until stop is set, as the controller's main loop would.
        loop = std::thread([this] {
            while (!stop.load()) {
                audioplay_cycle_pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void TearDown() override
    {
        // The cycle loop is stopped first so no pass runs while the client is being torn down; the
        // client is then stopped before its thread is joined.
        stop.store(true);
        if (loop.joinable())
            loop.join();
        if (worker.joinable()) {
            mqtt_stop_for_test();
            worker.join();
        }
        // Host count, client, handlers and identity are reset so the next test starts with no
        // broker configuration.
        g_mqtt_cam_config_t->mqtt_count = 0;
        mqtt_init();
        mqtt_handlers() = mqtt_handlers_t{};
        device_identity_reset_for_test();
        audiotest::AudioTest::TearDown();
    }
    // The device subscribes after it connects: publish until it acts.
    bool send_until(const std::string& payload, std::function<bool()> done)
    {
        // Each attempt publishes once and waits 300 ms for done, retrying for up to 20 s, so a
        // message sent before the device subscribed is made up for. The same request may therefore
        // arrive more than once.
        return eventually(
            [&] {
                probe->publish(std::string("app2dev/") + kNumber, payload);
                return eventually(done, 300);
            },
            20000);
    }

    MosquittoBroker broker;
    std::unique_ptr<MqttProbe> probe;
    std::thread worker;
    std::thread loop;
    std::atomic<bool> stop{false};
};

TEST_F(OverTheBroker, LinkRequestIsPlayedAndAnswered)
{
    // The space, semicolon and $(...) must reach ffplay as one unchanged argument.
    const std::string link = "http://127.0.0.1:9/a b;$(touch x).mp3";
    const std::string msg = R"({"head":{"message_type":2001},"body":{"audioLink":"http://127.0.0.1:9/a b;$(touch x).mp3",)"
                            R"("key":"req-1","status":0,"volume":1}})";
    ASSERT_TRUE(send_until(msg, [&] { return !stubs.calls("ffplay").empty(); }));
    EXPECT_EQ(stubs.calls("ffplay")[0].back(), link);
    // The answer is compared as exact text: the body echoes the link, key and volume with type
    // audio and status 1, and body comes before head.
    EXPECT_TRUE(probe->wait_for(kNumber, [&](const std::string& p) {
        return p == R"({"body":{"type":"audio","audioLink":"http://127.0.0.1:9/a b;$(touch x).mp3","key":"req-1",)"
                     R"("status":1,"volume":1},"head":{"message_type":3001}})";
    }));
}

TEST_F(OverTheBroker, SpeechRequestIsAcknowledged)
{
    HttpsServer server;
    // A default rather than a single pushed answer, because send_until may cause several requests.
    server.set_default({200, R"({"code":3000,"message":"Success","data":"SUQzBAAAAAAA"})"});
    settings_mutable().tts_base_url = server.base_url();
    settings_mutable().ca_file = test_ca().ca_cert;
    const std::string msg = R"({"head":{"message_type":2027},"body":{"type":"tts_audio","date":"hi","status":1}})";
    // Done when ffmpeg has been run at least once for the speech.
    ASSERT_TRUE(send_until(msg, [&] { return !stubs.calls("ffmpeg").empty(); }));
    EXPECT_TRUE(probe->wait_for(kNumber, [](const std::string& p) {
        return p == R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})";
    }));
    // The file holds the nine bytes decoded from the data member.
    EXPECT_EQ(read_file(tts_audio_path()), std::string("ID3\x04\0\0\0\0\0", 9));
}

}  // namespace
