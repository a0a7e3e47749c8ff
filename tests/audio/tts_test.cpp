// Text-to-speech against a local HTTPS service with the test CA: message
// 2027 and its 3020, the request's members and headers, the answer table,
// the decoded file and the detached ffmpeg.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "audio_fixture.h"
#include "core/json_ptr.h"
#include "logger/logger.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using namespace testsupport;

namespace {

std::string base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A fixed pattern of (i*131+7) mod 256. Since 131 is odd, any 256 consecutive indices give every
// byte value, including NUL, so the decoded file is compared as binary. For example, i=2 gives
// 269&0xff=13.
std::string audio_bytes(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

std::string success(const std::string& bytes)
{
    // The service's success form: code 3000, message "Success", base64 audio in data, plus an
    // extra member.
    return R"({"code":3000,"message":"Success","data":")" + base64(bytes) + R"(","extra":{"duration":"1"}})";
}

class Tts : public audiotest::AudioTest {
protected:
    // Points the client at this test's server and CA and sets the app id and token that the
    // request body must carry.
    void SetUp() override
    {
        audiotest::AudioTest::SetUp();
        settings_t& s = settings_mutable();
        s.tts_base_url = server.base_url();
        s.ca_file = test_ca().ca_cert;
        s.tts_app_id = "app-1";
        s.tts_token = "tok-1";
    }
    int receive(const std::string& body)
    {
        json_ptr j(cJSON_Parse(body.c_str()));
        EXPECT_TRUE(j) << body;
        // Returns the handler's result: 0 when accepted, 1 when refused, as the message table
        // shows.
        return mqtt_audio_tts(j.get());
    }
    std::vector<std::vector<std::string>> ffmpeg_calls(size_t want)
    {
        // ffmpeg is detached, so this waits up to 10 s for the wanted count but returns whatever
        // is recorded; callers assert the size.
        eventually([&] { return stubs.calls("ffmpeg").size() >= want; }, 10000);
        return stubs.calls("ffmpeg");
    }
    // A fresh server per test, so request counts start at zero.
    HttpsServer server;
};

TEST_F(Tts, MessageIsAnsweredAtOnceAndSpokenByTheLoop)
{
    const std::string bytes = audio_bytes(5000);
    server.push({200, success(bytes)});
    EXPECT_EQ(receive(R"({"type":"tts_audio","date":"你好","status":1,"volume":1.5})"), 0);
    ASSERT_EQ(published().size(), 1u);
    // The 3020 answer is published at once, before any HTTP traffic; the service is called only
    // from the cycle loop.
    EXPECT_EQ(published()[0].payload, R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})");
    EXPECT_EQ(server.request_count(), 0u);  // the loop makes the request

    audioplay_cycle_pass();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(read_file(tts_audio_path()), bytes);
    auto c = ffmpeg_calls(1);
    ASSERT_EQ(c.size(), 1u);
    // ffmpeg gets the saved file, the volume as an audio filter, and ALSA's default device as
    // output.
    EXPECT_EQ(c[0], (std::vector<std::string>{"-i", tts_audio_path(), "-af", "volume=1.5", "-f", "alsa", "default"}));
    // The pending request is cleared once spoken, so the second pass below makes no new request.
    EXPECT_FALSE(tts_request_state().pending);
    audioplay_cycle_pass();
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Tts, RequestMembersAndHeaders)
{
    server.push({200, success("abc")});
    // Member names are matched regardless of case: TYPE, Date, STATUS and Volume are all accepted.
    receive(R"({"TYPE":"tts_audio","Date":"say \"this\"","STATUS":2,"Volume":1})");
    audioplay_cycle_pass();
    ASSERT_EQ(server.request_count(), 1u);
    HttpRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/tts");
    // The header value is exactly "Bearer;tok-1", with a semicolon and no space.
    EXPECT_EQ(r.header("Authorization"), "Bearer;tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");

    // members in the service's order; the ids are the only free values
    json_ptr doc(cJSON_Parse(r.body.c_str()));
    ASSERT_TRUE(doc) << r.body;
    const std::string uid = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "user"), "uid")->valuestring;
    const std::string reqid = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "request"), "reqid")->valuestring;
    // uid is 10 decimal digits and reqid is 32 lowercase hex digits; these are the only parts of
    // the body that vary.
    EXPECT_EQ(uid.size(), 10u);
    EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(reqid.size(), 32u);
    EXPECT_EQ(reqid.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The whole body is compared as text, so member order, fixed values and the escaping of the
    // quotes in the text are all pinned.
    EXPECT_EQ(r.body, R"({"app":{"appid":"app-1","token":"tok-1","cluster":"volcano_tts"},"user":{"uid":")" + uid +
                          R"("},"audio":{"voice_type":"zh_female_linjianvhai_moon_bigtts","encoding":"mp3",)"
                          R"("speed_ratio":1,"rate":16000,"loudness_ratio":1,"enable_emotion":true,"emotion":"gentle",)"
                          R"("emotion_scale":4},"request":{"reqid":")" + reqid +
                          R"(","text":"say \"this\"","operation":"query",)"
                          R"("extra_param":"{\"disable_markdown_filter\":true}"}})");

    // new ids for every request
    server.push({200, success("abc")});
    receive(R"({"type":"tts_audio","date":"again","status":1})");
    audioplay_cycle_pass();
    ASSERT_EQ(server.request_count(), 2u);
    json_ptr second(cJSON_Parse(server.requests()[1].body.c_str()));
    ASSERT_TRUE(second);
    // Each request gets a new reqid.
    EXPECT_NE(cJSON_GetObjectItem(cJSON_GetObjectItem(second.get(), "request"), "reqid")->valuestring, reqid);
    // The token never appears in the log.
    EXPECT_FALSE(log.has_text("tok-1"));
}

struct message_case_t {
    const char* name;
    const char* body;
    int result;
    // The exact 3020 payload expected.
    const char* reply;  // null: none
    // Whether a request is left waiting for the loop.
    bool pending;
    const char* error;  // logged at error; null: none
};

TEST_F(Tts, MessageTable)
{
    // 256 bytes of text, one more than the accepted 255.
    const std::string too_long = R"({"type":"tts_audio","status":1,"date":")" + std::string(256, 'a') + "\"}";
    // A wrong or missing type logs an error; a missing or non-text date, a missing status, or text
    // over 255 bytes is refused silently with no reply. Status 0 is answered without queueing, and
    // any other status, such as 7, is answered and queued.
    const message_case_t cases[] = {
        {"wrong type", R"({"type":"tts","date":"x","status":1})", 1, nullptr, false, "type is tts_audio error"},
        {"no type", R"({"date":"x","status":1})", 1, nullptr, false, "type is tts_audio error"},
        {"no date", R"({"type":"tts_audio","status":1})", 1, nullptr, false, nullptr},
        {"date not text", R"({"type":"tts_audio","date":5,"status":1})", 1, nullptr, false, nullptr},
        {"status 0", R"({"type":"tts_audio","date":"x","status":0,"volume":1})", 0,
         R"({"body":{"type":"tts_audio","status":0},"head":{"message_type":3020}})", false, nullptr},
        {"status 7", R"({"type":"tts_audio","date":"x","status":7,"volume":1})", 0,
         R"({"body":{"type":"tts_audio","status":7},"head":{"message_type":3020}})", true, nullptr},
        {"no status", R"({"type":"tts_audio","date":"x"})", 1, nullptr, false, nullptr},
        {"too long", too_long.c_str(), 1,
         nullptr, false, nullptr},
    };
    for (const message_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears any pending request from the previous case, so each case's pending value is its
        // own.
        tts_reset_for_test();
        published_clear();
        log.clear();
        EXPECT_EQ(receive(c.body), c.result);
        if (c.reply) {
            ASSERT_EQ(published().size(), 1u);
            EXPECT_EQ(published()[0].payload, c.reply);
        } else {
            EXPECT_TRUE(published().empty());
        }
        EXPECT_EQ(tts_request_state().pending, c.pending);
        if (c.error) {
            EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.error));
        } else {
            for (auto& l : log.lines())
                EXPECT_NE(l.first, LOG_LEVEL_ERROR) << l.second;
        }
    }
    // 255 bytes is the most a request holds
    tts_reset_for_test();
    // Exactly 255 bytes is accepted and kept whole.
    EXPECT_EQ(receive(R"({"type":"tts_audio","status":1,"date":")" + std::string(255, 'b') + "\"}"), 0);
    EXPECT_EQ(tts_request_state().text, std::string(255, 'b'));
}

TEST_F(Tts, StatusZeroCancelsAWaitingRequest)
{
    receive(R"({"type":"tts_audio","date":"one","status":1})");
    // A status 0 message drops the request still waiting, so the next pass calls nothing.
    receive(R"({"type":"tts_audio","date":"two","status":0})");
    audioplay_cycle_pass();
    EXPECT_EQ(server.request_count(), 0u);
}

struct answer_case_t {
    const char* name;
    testsupport::HttpResponse response;
    const char* error;
};

TEST_F(Tts, AnswerTable)
{
    // Code 3000 alone is not enough: the message must be "Success". A missing code shows as -1, a
    // missing message as "No message", and an empty or missing data member is reported as the same
    // error.
    const answer_case_t cases[] = {
        {"refused code", {200, R"({"code":3001,"message":"invalid text"})"}, "Request failed! Code: 3001, Message: invalid text"},
        {"success code, other message", {200, R"({"code":3000,"message":"Fail","data":"YWJj"})"},
         "Request failed! Code: 3000, Message: Fail"},
        {"no code", {200, R"({"message":"x"})"}, "Request failed! Code: -1, Message: x"},
        {"no message", {200, R"({"code":3000,"data":"YWJj"})"}, "Request failed! Code: 3000, Message: No message"},
        {"empty data", {200, R"({"code":3000,"message":"Success","data":""})"},
         "Response missing audio data (data field is empty)"},
        {"no data", {200, R"({"code":3000,"message":"Success"})"}, "Response missing audio data (data field is empty)"},
        {"bad base64", {200, R"({"code":3000,"message":"Success","data":"!!!!"})"}, "Base64 decode audio failed"},
        {"not JSON", {200, "<html>bad gateway</html>", "text/html"}, "Parse response JSON failed: <html>bad gateway</html>"},
        {"empty answer", {200, "", "text/plain"}, "Empty response from server"},
    };
    const std::string good = audio_bytes(300);
    for (const answer_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The file and the ffmpeg call record are removed so each case checks only its own result.
        std::remove(tts_audio_path().c_str());
        std::remove((stubs.dir() + "/.ffmpeg.calls").c_str());
        log.clear();
        server.push(c.response);
        receive(R"({"type":"tts_audio","date":"x","status":1})");
        audioplay_cycle_pass();
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.error));
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "audio_tts fail"));
        EXPECT_FALSE(file_exists(tts_audio_path()));
        // A failed answer leaves nothing pending, and the next request below works, so one failure
        // does not block later ones.
        EXPECT_FALSE(tts_request_state().pending);

        // the next request works
        server.push({200, success(good)});
        receive(R"({"type":"tts_audio","date":"y","status":1})");
        audioplay_cycle_pass();
        EXPECT_EQ(read_file(tts_audio_path()), good);
        EXPECT_EQ(ffmpeg_calls(1).size(), 1u);
    }
}

TEST_F(Tts, TimeoutUnderAShortLimit)
{
    tts_set_time_limits_for_test(2000, 300);
    // The answer is delayed 3000 ms, beyond the limits set just above, so curl gives up and ffmpeg
    // never runs.
    server.push({200, success("late"), "application/json", 3000});
    receive(R"({"type":"tts_audio","date":"x","status":1})");
    audioplay_cycle_pass();
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "curl_easy_perform failed: Timeout was reached"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "audio_tts fail"));
    EXPECT_TRUE(stubs.calls("ffmpeg").empty());
}

TEST_F(Tts, OversizedAnswerEndsTheTransfer)
{
    // the size bound, not the time limit, must end it, however busy the machine
    tts_set_time_limits_for_test(10000, 120000);
    // 17<<20 = 17,825,792 characters of data; the receive buffer refuses to grow past its bound,
    // and that ends the transfer.
    server.push({200, R"({"code":3000,"message":"Success","data":")" + std::string(17u << 20, 'A') + "\"}"});
    receive(R"({"type":"tts_audio","date":"x","status":1})");
    audioplay_cycle_pass();
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Realloc response buffer failed"));
    EXPECT_TRUE(log.has_text("curl_easy_perform failed: "));
    EXPECT_FALSE(file_exists(tts_audio_path()));
    EXPECT_TRUE(stubs.calls("ffmpeg").empty());
}

TEST_F(Tts, UntrustedCertificateRefused)
{
    HttpsServerOptions o;
    // A certificate not from the CA in ca_file, so the handshake fails and no request reaches the
    // server.
    o.cert_file = test_ca().other_cert;
    o.key_file = test_ca().other_key;
    HttpsServer other(o);
    other.set_default({200, success("abc")});
    settings_mutable().tts_base_url = other.base_url();
    receive(R"({"type":"tts_audio","date":"x","status":1})");
    audioplay_cycle_pass();
    EXPECT_TRUE(log.has_text("curl_easy_perform failed: "));
    EXPECT_EQ(other.request_count(), 0u);
    EXPECT_FALSE(file_exists(tts_audio_path()));
}

TEST_F(Tts, OnlyHttps)
{
    HttpsServerOptions o;
    // Plain HTTP: the client refuses it, and the server records no request.
    o.tls = false;
    HttpsServer plain(o);
    plain.set_default({200, success("abc")});
    settings_mutable().tts_base_url = plain.base_url();
    receive(R"({"type":"tts_audio","date":"x","status":1})");
    audioplay_cycle_pass();
    EXPECT_TRUE(log.has_text("curl_easy_perform failed: "));
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(Tts, VolumeFormatting)
{
    // The volume is written with one decimal: 5 becomes 5.0, 0.25 becomes 0.2, and out-of-range
    // values are held at 100 and -100.
    const std::pair<const char*, const char*> volumes[] = {
        {"5", "volume=5.0"}, {"0.25", "volume=0.2"}, {"1e300", "volume=100.0"}, {"-1e300", "volume=-100.0"},
    };
    size_t n = 0;
    for (auto& [v, filter] : volumes) {
        SCOPED_TRACE(v);
        server.push({200, success("abc")});
        receive(std::string(R"({"type":"tts_audio","date":"x","status":1,"volume":)") + v + "}");
        audioplay_cycle_pass();
        auto c = ffmpeg_calls(++n);
        ASSERT_EQ(c.size(), n);
        // Index 3 is the value after -af.
        EXPECT_EQ(c.back()[3], filter);
    }
}

TEST_F(Tts, NewAnswerDoesNotOverwriteTheOneStillPlaying)
{
    server.push({200, success("first answer")});
    receive(R"({"type":"tts_audio","date":"a","status":1})");
    audioplay_cycle_pass();
    // a player still reading the first answer
    int fd = open(tts_audio_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    server.push({200, success("second, longer answer")});
    receive(R"({"type":"tts_audio","date":"b","status":1})");
    audioplay_cycle_pass();
    EXPECT_EQ(read_file(tts_audio_path()), "second, longer answer");
    char buf[64] = {};
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    // The old descriptor still reads the first answer, so the second one replaced the path with a
    // new file instead of overwriting the old one in place.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "first answer");
    struct stat st{};
    ASSERT_EQ(stat(tts_audio_path().c_str(), &st), 0);
    // The new file gets mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Tts, RequestDuringTheServiceCallIsNotLost)
{
    // The first answer is delayed 500 ms, so the second message arrives while the loop thread
    // waits on it.
    server.push({200, success("one"), "application/json", 500});
    server.push({200, success("two")});
    receive(R"({"type":"tts_audio","date":"first","status":1})");
    std::thread loop([] { audioplay_cycle_pass(); });
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }, 10000));
    receive(R"({"type":"tts_audio","date":"second","status":1})");
    loop.join();
    // The second request is kept pending, not lost when the first call finishes; the next pass
    // sends its text.
    EXPECT_TRUE(tts_request_state().pending);
    audioplay_cycle_pass();
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].body.find("\"text\":\"second\""), std::string::npos);
    EXPECT_EQ(read_file(tts_audio_path()), "two");
}

TEST_F(Tts, UnwritableInstallDirectory)
{
    settings_mutable().ca_file = test_ca().ca_cert;
    // Points the install root at a folder that does not exist, so opening the audio file fails
    // with ENOENT.
    fileroot_set(root.path() + "/nowhere");
    server.push({200, success("abc")});
    receive(R"({"type":"tts_audio","date":"x","status":1})");
    audioplay_cycle_pass();
    EXPECT_TRUE(log.has_text("Open file " + tts_audio_path() + " failed: No such file or directory"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "save_audio_file fail"));
    EXPECT_TRUE(stubs.calls("ffmpeg").empty());
}

}  // namespace

namespace {

// The install folder, and the folder above it, are the desktop user's:
// swapped for a link to a folder of that user's choosing while the
// controller runs, the next answer must not land there.
TEST_F(Tts, InstallFolderSwappedForALinkIsNotWrittenThrough)
{
    // Gives the folder above and the install folder to uid 65534, and then puts a link to another
    // folder where the install folder was.
    ASSERT_EQ(chown((root.path() + "/home/orangepi/car").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(install.c_str(), 65534, 65534), 0);
    const std::string chosen = root.sub("chosen");
    ASSERT_EQ(rename(install.c_str(), (install + ".real").c_str()), 0);
    ASSERT_EQ(symlink(chosen.c_str(), install.c_str()), 0);

    server.push({200, success("speech")});
    receive(R"({"type":"tts_audio","date":"x","status":1})");
    audioplay_cycle_pass();
    ASSERT_EQ(server.request_count(), 1u);
    std::error_code ec;
    // Nothing may appear in the link's target.
    EXPECT_TRUE(std::filesystem::is_empty(chosen, ec)) << "written through the link";
    // Nor is the file written into the real folder moved aside; the save fails with a warning
    // naming the link.
    EXPECT_FALSE(file_exists(install + ".real/audio.mp3"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, install + " (or a folder above it) is a link: audio.mp3 not written"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "save_audio_file fail"));
    EXPECT_TRUE(stubs.calls("ffmpeg").empty());

    // back in place, the next answer is written and spoken
    ASSERT_EQ(unlink(install.c_str()), 0);
    // With the real folder back in place, the save and the ffmpeg run work again.
    ASSERT_EQ(rename((install + ".real").c_str(), install.c_str()), 0);
    server.push({200, success("speech")});
    receive(R"({"type":"tts_audio","date":"y","status":1})");
    audioplay_cycle_pass();
    EXPECT_EQ(read_file(tts_audio_path()), "speech");
    EXPECT_EQ(ffmpeg_calls(1).size(), 1u);
}

}  // namespace
