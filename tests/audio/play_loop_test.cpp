// Messages 2001 and 2017 and the play loop, one pass at a time: the link
// reaches ffplay through sudo as one argument, 3001 names the request that
// was played, local clips resolve by language.
#include <filesystem>
#include <thread>

#include "audio_fixture.h"
#include "core/json_ptr.h"
#include "logger/logger.h"

using namespace testsupport;

namespace {

// Fixture for 2001 link requests and 2017 local clips. Each test feeds JSON through the receive
// helpers, runs audioplay_cycle_pass one or more times, then checks the recorded stub calls, the
// published replies, the log and audioplay_state.
class PlayLoop : public audiotest::AudioTest {
protected:
    // ffplay records, waits while .hold exists (10 s at most) and exits
    // with .ffplay-status (0 when absent)
    void SetUp() override
    {
        // The base SetUp runs first, so the stub directory exists before the ffplay script is
        // added to it.
        audiotest::AudioTest::SetUp();
        // The loop gives up after 1000 rounds of 0.01 s. A test that forgets to remove .hold is
        // therefore held for about ten seconds, not forever. The threaded tests rely on .hold to
        // keep a play running while a second message arrives.
        stubs.add_script("ffplay", "d=$(dirname \"$0\")\n"
                                   "n=0\n"
                                   "while [ -e \"$d/.hold\" ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
                                   "exit $(cat \"$d/.ffplay-status\" 2>/dev/null || echo 0)\n");
    }
    // A parse failure stops only this helper, not the test, and the message shows the offending
    // body. The parsed tree is freed when the helper returns.
    void receive(const std::string& body)
    {
        json_ptr j(cJSON_Parse(body.c_str()));
        ASSERT_TRUE(j) << body;
        audioplay_mqtt_receive(j.get());
    }
    void receive_2017(const std::string& body)
    {
        json_ptr j(cJSON_Parse(body.c_str()));
        ASSERT_TRUE(j) << body;
        audioplay_local_mqtt_receive(j.get());
    }
    // The stub reads this file each time it exits. The code stays in force for every later play in
    // the test until it is rewritten.
    void player_exits(int code) { write_file(stubs.dir() + "/.ffplay-status", std::to_string(code) + "\n"); }
    // Payloads are returned in publish order, so index 0 is the first reply.
    std::vector<std::string> replies() const
    {
        std::vector<std::string> out;
        for (auto& p : published())
            out.push_back(p.payload);
        return out;
    }
    // The full sudo argument list for a link play. Given volume "2.000" and link L, the list is -n
    // ffplay -nodisp -autoexit -loglevel warning -af volume=2.000 L, so ffplay alone receives 7
    // arguments.
    static std::vector<std::string> link_argv(const std::string& volume, const std::string& link)
    {
        return {"-n", "ffplay", "-nodisp", "-autoexit", "-loglevel", "warning", "-af", "volume=" + volume, link};
    }
};

TEST_F(PlayLoop, LinkPlaysOnceAndIsAnswered)
{
    receive(R"({"audioLink":"http://127.0.0.1:1/a.mp3","key":"k1","status":0,"volume":5})");
    // A requested volume of 5 is stored as 2.0, the upper bound.
    EXPECT_EQ(audioplay_state().volume, 2.0);
    audioplay_cycle_pass();
    auto sudo = stubs.calls("sudo");
    ASSERT_EQ(sudo.size(), 1u);
    // The stored volume 2.0 reaches the player's filter with three decimals, as "2.000".
    EXPECT_EQ(sudo[0], link_argv("2.000", "http://127.0.0.1:1/a.mp3"));
    ASSERT_EQ(replies().size(), 1u);
    // The reply echoes the link and key, reports status 1 and the clamped volume 2, and is tagged
    // with message type 3001.
    EXPECT_EQ(replies()[0], R"({"body":{"type":"audio","audioLink":"http://127.0.0.1:1/a.mp3","key":"k1",)"
                            R"("status":1,"volume":2},"head":{"message_type":3001}})");
    EXPECT_EQ(published()[0].topic, mqtt_topic_pure_number_for_test());
    // Status moves from 0 to 1 after a successful play, which is why the next pass finds nothing
    // to play.
    EXPECT_EQ(audioplay_state().status, 1);

    // played once: the next pass does nothing
    audioplay_cycle_pass();
    EXPECT_EQ(stubs.calls("sudo").size(), 1u);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(PlayLoop, FailedPlayerAnswersTwo)
{
    // The stub exits with 1, so this play counts as a failure.
    player_exits(1);
    receive(R"({"audioLink":"/no/such.mp3","key":"k","status":0,"volume":0.5})");
    audioplay_cycle_pass();
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "播放失败"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "播放失败或中断: /no/such.mp3 "));
    ASSERT_EQ(replies().size(), 1u);
    // A failed play is answered with status 2, and the volume 0.5 is kept as sent.
    EXPECT_EQ(replies()[0], R"({"body":{"type":"audio","audioLink":"/no/such.mp3","key":"k","status":2,)"
                            R"("volume":0.5},"head":{"message_type":3001}})");
}

TEST_F(PlayLoop, KeysAppliedOneByOne)
{
    // Status 1 means nothing is pending, and a volume of -3 is raised to the lower bound 0.0.
    receive(R"({"audioLink":"first","key":"k","status":1,"volume":-3})");
    EXPECT_EQ(audioplay_state().volume, 0.0);
    EXPECT_EQ(audioplay_state().status, 1);

    // no key and no status: 5, nothing plays
    log.clear();
    // A message with no key and no status sets status 5 and nothing plays. The link is still
    // updated, while the earlier key "k" stays in place.
    receive(R"({"audioLink":"second","volume":1})");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "错误：无法解析音频链接"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "错误：无法解析标志字段"));
    EXPECT_EQ(audioplay_state().status, 5);
    EXPECT_EQ(audioplay_state().link, "second");
    EXPECT_EQ(audioplay_state().key, "k");
    audioplay_cycle_pass();
    EXPECT_TRUE(stubs.calls("sudo").empty());

    // mistyped keys keep their values; a valid status overrides the 5
    log.clear();
    // Fields of the wrong type leave their old values, so the link stays "second" and the volume
    // stays 1. Status 0 still makes the link pending.
    receive(R"({"audioLink":7,"status":0,"volume":"loud"})");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "错误：无法解析音频链接字段"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "错误：无法解析声量字段"));
    EXPECT_EQ(audioplay_state().status, 0);
    audioplay_cycle_pass();  // the previous link again
    EXPECT_EQ(stubs.calls("sudo")[0], link_argv("1.000", "second"));

    // the phone's own numbers are kept and do nothing
    receive(R"({"key":"k","status":42})");
    audioplay_cycle_pass();
    EXPECT_EQ(stubs.calls("sudo").size(), 1u);
    EXPECT_EQ(audioplay_state().status, 42);
}

TEST_F(PlayLoop, LongLinkAndKeyAreBounded)
{
    // A 600-character link and a 300-character key are cut to 511 and 255 characters, and a volume
    // of 1e300 is clamped to 2.0.
    receive(R"({"audioLink":")" + std::string(600, 'l') + R"(","key":")" + std::string(300, 'k') +
            R"(","status":0,"volume":1e300})");
    audioplay_state_t s = audioplay_state();
    EXPECT_EQ(s.link.size(), 511u);
    EXPECT_EQ(s.key.size(), 255u);
    EXPECT_EQ(s.volume, 2.0);
}

TEST_F(PlayLoop, HostileLinksArriveAsOneArgument)
{
    // If any link ran through a shell, the touch it carries would create this file.
    const std::string marker = root.path() + "/X";
    const std::string links[] = {
        "http://127.0.0.1/a\".mp3",
        "http://127.0.0.1/'a'.mp3",
        "http://127.0.0.1/$(touch " + marker + ").mp3",
        "http://127.0.0.1/`touch " + marker + "`.mp3",
        "a.mp3; touch " + marker,
        "a.mp3\ntouch " + marker,
        "a.mp3\" ; touch " + marker + " ; \"",
        "my clip with spaces.mp3",
        "|touch " + marker,
    };
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        // Clearing the stub's call record makes calls("ffplay") show only the play for the current
        // link.
        std::remove((stubs.dir() + "/.ffplay.calls").c_str());
        // Building the body with cJSON avoids hand-escaping the quotes and newlines these links
        // contain.
        cJSON* body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "audioLink", link.c_str());
        cJSON_AddStringToObject(body, "key", "k");
        cJSON_AddNumberToObject(body, "status", 0);
        audioplay_mqtt_receive(body);
        cJSON_Delete(body);
        audioplay_cycle_pass();
        auto c = stubs.calls("ffplay");
        ASSERT_EQ(c.size(), 1u);
        // A count of 7 shows that the link was not split into several arguments.
        EXPECT_EQ(c[0].size(), 7u);
        // The link arrives byte for byte as the last argument.
        EXPECT_EQ(c[0].back(), link);
        EXPECT_FALSE(file_exists(marker));
    }
}

TEST_F(PlayLoop, LinkThatLooksLikeAnOptionIsRefused)
{
    // A link that starts with '-' could be read by the player as an option. It is refused before
    // sudo is run and answered with status 2.
    for (const char* link : {"-i", "-f lavfi -i sine", "--help"}) {
        SCOPED_TRACE(link);
        // Clearing the published list ensures each link's single reply is counted on its own.
        published_clear();
        cJSON* body = cJSON_CreateObject();
        cJSON_AddStringToObject(body, "audioLink", link);
        cJSON_AddStringToObject(body, "key", "k");
        cJSON_AddNumberToObject(body, "status", 0);
        audioplay_mqtt_receive(body);
        cJSON_Delete(body);
        audioplay_cycle_pass();
        EXPECT_TRUE(stubs.calls("sudo").empty());
        ASSERT_EQ(replies().size(), 1u);
        EXPECT_NE(replies()[0].find("\"status\":2"), std::string::npos);
        EXPECT_EQ(audioplay_state().status, 2);
    }
}

TEST_F(PlayLoop, RequestDuringPlaybackIsPlayedNext)
{
    write_file(stubs.dir() + "/.hold", "");
    receive(R"({"audioLink":"first.mp3","key":"k1","status":0,"volume":1})");
    // The pass blocks while the stub waits on .hold, so it runs on its own thread.
    std::thread loop([] { audioplay_cycle_pass(); });
    // The second request must arrive after the player has started. The stub's recorded call shows
    // that it has.
    ASSERT_TRUE(eventually([&] { return stubs.calls("ffplay").size() == 1; }, 10000));
    receive(R"({"audioLink":"second.mp3","key":"k2","status":0,"volume":0.5})");
    std::remove((stubs.dir() + "/.hold").c_str());
    loop.join();

    // the reply names what was played; the new request still waits
    ASSERT_EQ(replies().size(), 1u);
    // The reply sent after the play is built from the request that was played, not from the one
    // that arrived during playback.
    EXPECT_EQ(replies()[0], R"({"body":{"type":"audio","audioLink":"first.mp3","key":"k1","status":1,"volume":1},)"
                            R"("head":{"message_type":3001}})");
    // Status 0 from the second request survives the reply for the first, so the second stays
    // pending.
    EXPECT_EQ(audioplay_state().status, 0);

    audioplay_cycle_pass();
    ASSERT_EQ(stubs.calls("sudo").size(), 2u);
    // The second request keeps its own volume, written as "0.500".
    EXPECT_EQ(stubs.calls("sudo")[1], link_argv("0.500", "second.mp3"));
    ASSERT_EQ(replies().size(), 2u);
    EXPECT_EQ(replies()[1], R"({"body":{"type":"audio","audioLink":"second.mp3","key":"k2","status":1,"volume":0.5},)"
                            R"("head":{"message_type":3001}})");
    EXPECT_EQ(audioplay_state().status, 1);
}

// A 2001 without "status" is no new request: the link that was playing
// gets its result and is not played again.
TEST_F(PlayLoop, MessageWithoutStatusDuringPlaybackPlaysNothingMore)
{
    write_file(stubs.dir() + "/.hold", "");
    receive(R"({"audioLink":"first.mp3","key":"k1","status":0,"volume":1})");
    std::thread loop([] { audioplay_cycle_pass(); });
    ASSERT_TRUE(eventually([&] { return stubs.calls("ffplay").size() == 1; }, 10000));
    // This message has no status field, so it does not queue "other.mp3".
    receive(R"({"audioLink":"other.mp3","key":"k2","volume":0.5})");
    std::remove((stubs.dir() + "/.hold").c_str());
    loop.join();
    // After the play ends, the state shows status 1 from the first play.
    EXPECT_EQ(audioplay_state().status, 1);
    audioplay_cycle_pass();
    EXPECT_EQ(stubs.calls("sudo").size(), 1u);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(PlayLoop, EmptyLinkFailsWithTwo)
{
    // An empty link never reaches sudo and is treated as a failed play.
    receive(R"({"audioLink":"","key":"k","status":0,"volume":1})");
    audioplay_cycle_pass();
    EXPECT_TRUE(stubs.calls("sudo").empty());
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0], R"({"body":{"type":"audio","audioLink":"","key":"k","status":2,"volume":1},)"
                            R"("head":{"message_type":3001}})");
    EXPECT_EQ(audioplay_state().status, 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "播放失败"));
}

TEST_F(PlayLoop, SendReportsTheCurrentState)
{
    // Status 9 is stored without triggering a play. audioplay_send_mqtt returns 0 and publishes
    // the stored state exactly as it stands.
    receive(R"({"audioLink":"x","key":"y","status":9,"volume":0.25})");
    EXPECT_EQ(audioplay_send_mqtt(), 0);
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies()[0], R"({"body":{"type":"audio","audioLink":"x","key":"y","status":9,"volume":0.25},)"
                            R"("head":{"message_type":3001}})");
}

// --- local clips --------------------------------------------------------------

struct clip_case_t {
    // Label passed to SCOPED_TRACE so a failing case can be identified.
    const char* name;
    const char* current;  // language before
    std::vector<const char*> files;  // present, under the prompt folder
    // The 2017 body as JSON text.
    const char* body;
    const char* queued;   // under the prompt folder; null: nothing queued
    // The exact set of WARN lines expected. The loop also checks that no other warning appears.
    std::vector<const char*> warnings;
};

TEST_F(PlayLoop, LocalClipTable)
{
    // Worked examples from the table: level 3.9 becomes 3 and "30 fast" becomes 30, while "x"
    // becomes 0 and fails the 1-30 range. A current language of EN with no language given, or
    // "DeFault", plays the Chinese clip from the root folder. An explicit "EN" with no EN file has
    // no Chinese fallback.
    const clip_case_t cases[] = {
        {"level as text", "zh", {"DrivingLevel12.mp3"}, R"({"status":"drivinglevel","level":"12"})",
         "DrivingLevel12.mp3", {}},
        {"level as number", "zh", {"DrivingLevel3.mp3"}, R"({"status":"drivinglevel","level":3.9})",
         "DrivingLevel3.mp3", {}},
        {"leading number", "zh", {"DrivingLevel30.mp3"}, R"({"status":"drivinglevel","level":"30 fast"})",
         "DrivingLevel30.mp3", {}},
        {"level 31", "zh", {}, R"({"status":"drivinglevel","level":31})", nullptr,
         {"2017 drivinglevel level 无效: 31 (1-30)"}},
        {"level x", "zh", {}, R"({"status":"drivinglevel","level":"x"})", nullptr,
         {"2017 drivinglevel level 无效: 0 (1-30)"}},
        {"no level", "zh", {}, R"({"status":"drivinglevel","level":true})", nullptr,
         {"2017 drivinglevel 缺少 level"}},
        {"speed", "zh", {"Speedupforoneminute.mp3"}, R"({"status":"speed"})", "Speedupforoneminute.mp3", {}},
        {"missing clip", "zh", {}, R"({"status":"speed","language":"zh"})", nullptr,
         {"2017 本地音频不存在: Speedupforoneminute.mp3"}},
        {"no status", "zh", {}, R"({"level":3})", nullptr, {"2017 缺少 status"}},
        {"unknown status", "zh", {}, R"({"status":"jump"})", nullptr, {"2017 未知 status: jump"}},
        {"English clip", "zh", {"EN/Speedupforoneminute.mp3", "Speedupforoneminute.mp3"},
         R"({"status":"speed","language":"en"})", "EN/Speedupforoneminute.mp3", {}},
        {"default falls back to Chinese", "EN", {"Speedupforoneminute.mp3"}, R"({"status":"speed"})",
         "Speedupforoneminute.mp3", {}},
        {"DEFAULT in any case", "EN", {"Speedupforoneminute.mp3"}, R"({"status":"speed","language":"DeFault"})",
         "Speedupforoneminute.mp3", {}},
        {"language not a string", "EN", {"EN/Speedupforoneminute.mp3"}, R"({"status":"speed","language":3})",
         "EN/Speedupforoneminute.mp3", {}},
        {"chosen English, no fallback", "zh", {"Speedupforoneminute.mp3"}, R"({"status":"speed","language":"EN"})",
         nullptr, {"2017 本地音频不存在: Speedupforoneminute.mp3"}},
        {"unknown language, current one without fallback", "EN", {"Speedupforoneminute.mp3"},
         R"({"status":"speed","language":"ja"})", nullptr,
         {"2017 未知 language: ja，使用当前语言: EN", "2017 本地音频不存在: Speedupforoneminute.mp3"}},
        {"unknown language while Chinese", "zh", {"DrivingLevel1.mp3"},
         R"({"status":"drivinglevel","level":1,"language":"fr"})", "DrivingLevel1.mp3",
         {"2017 未知 language: fr，使用当前语言: zh"}},
    };
    for (const clip_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the prompt folder means each case sees only its own files.
        std::filesystem::remove_all(prompts);
        for (const char* f : c.files)
            prompt(f);
        audio_set_language(c.current);
        // Resetting after the language is set clears any clip left pending by the previous case.
        audioplay_reset_for_test();
        log.clear();
        receive_2017(c.body);
        audioplay_state_t s = audioplay_state();
        if (c.queued) {
            EXPECT_TRUE(s.local_pending);
            EXPECT_EQ(s.local_path, prompts + "/" + c.queued);
            EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "2017 已排队本地音频: " + prompts + "/" + c.queued));
        } else {
            EXPECT_FALSE(s.local_pending);
        }
        for (const char* w : c.warnings)
            EXPECT_TRUE(log.has(LOG_LEVEL_WARN, w)) << w;
        // Counting every WARN line makes an unexpected extra warning fail the case.
        int warns = 0;
        for (auto& l : log.lines())
            warns += l.first == LOG_LEVEL_WARN;
        EXPECT_EQ(warns, static_cast<int>(c.warnings.size()));
    }
}

TEST_F(PlayLoop, BodyNotAnObject)
{
    // An array is valid JSON but not an object, so the 2017 handler only warns.
    json_ptr j(cJSON_Parse("[1]"));
    audioplay_local_mqtt_receive(j.get());
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2017 body 无效"));
}

TEST_F(PlayLoop, QueuedClipPlaysOnceWithoutReply)
{
    prompt("DrivingLevel4.mp3");
    std::string five = prompt("DrivingLevel5.mp3");
    receive_2017(R"({"status":"drivinglevel","level":4})");
    // Only one clip waits at a time, and a newer one replaces the older.
    receive_2017(R"({"status":"drivinglevel","level":5})");  // replaces the waiting one
    player_exits(3);
    audioplay_cycle_pass();
    auto c = stubs.calls("ffplay");
    ASSERT_EQ(c.size(), 1u);
    // Local clips go straight to ffplay without sudo and without a volume filter.
    EXPECT_EQ(c[0], (std::vector<std::string>{"-nodisp", "-autoexit", "-loglevel", "quiet", five}));
    EXPECT_TRUE(stubs.calls("sudo").empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "本地音频播放失败: " + five));
    // Local clips are never answered, even when they fail.
    EXPECT_TRUE(replies().empty());
    // The pending flag clears even after a failed play, so the next pass does not retry the clip.
    EXPECT_FALSE(audioplay_state().local_pending);
    audioplay_cycle_pass();
    EXPECT_EQ(stubs.calls("ffplay").size(), 1u);
}

TEST_F(PlayLoop, LinkThenClipInOnePass)
{
    std::string clip = prompt("Speedupforoneminute.mp3");
    receive_2017(R"({"status":"speed"})");
    // The clip was queued before the link, yet the link still plays first.
    receive(R"({"audioLink":"l.mp3","key":"k","status":0,"volume":1})");
    audioplay_cycle_pass();
    auto c = stubs.calls("ffplay");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].back(), "l.mp3");
    EXPECT_EQ(c[1].back(), clip);
}

}  // namespace
