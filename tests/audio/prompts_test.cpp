// Voice prompts: the language and its saved copy, the downloads from a
// local HTTPS storage (answering, failing file by file, or unreachable),
// and the playback fallbacks in their order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "audio_fixture.h"
#include "logger/logger.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using namespace testsupport;

namespace {

class Language : public audiotest::AudioTest {
protected:
    std::string saved_file() const { return prompts + "/offline_lang.txt"; }
};

struct load_case_t {
    const char* content;  // null: no file
    const char* code;
    const char* warning;  // null: nothing logged
};

TEST_F(Language, Loading)
{
    const load_case_t cases[] = {
        {nullptr, "zh", nullptr},
        {"", "zh", nullptr},
        {"\n", "zh", nullptr},
        {"cn", "zh", nullptr},
        {"EN\r\n", "EN", nullptr},
        {"en\n", "EN", nullptr},
        {"ja\n", "ja", nullptr},
        {"ko", "ko", nullptr},
        {"es\nEN\n", "es", nullptr},
        {"Zh", "zh", "离线语言配置无效: Zh，回退中文"},
        {"zh-CN\n", "zh", "离线语言配置无效: zh-CN，回退中文"},
        {"fr", "zh", "离线语言配置无效: fr，回退中文"},
        {"0123456789abcdefgh", "zh", "离线语言配置无效: 0123456789abcde，回退中文"},
    };
    for (const load_case_t& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        audio_set_language("ko");  // something else first
        std::remove(saved_file().c_str());
        if (c.content)
            write_file(saved_file(), c.content);
        log.clear();
        audio_init_offline_language();
        EXPECT_STREQ(audio_get_language(), c.code);
        if (c.warning)
            EXPECT_TRUE(log.has(LOG_LEVEL_WARN, c.warning));
        else
            EXPECT_TRUE(log.lines().empty());
        // loading never rewrites the file ("cn" stays until the next save)
        if (c.content)
            EXPECT_EQ(read_file(saved_file()), c.content);
        else
            EXPECT_FALSE(file_exists(saved_file()));
    }
}

TEST_F(Language, SettingAndSaving)
{
    std::filesystem::remove_all(prompts);
    audio_set_language("cn");
    EXPECT_STREQ(audio_get_language(), "zh");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "离线音频语言已切换为: 中文"));
    EXPECT_EQ(read_file(saved_file()), "zh\n");  // the folder was made for it
    struct stat st{};
    ASSERT_EQ(stat(prompts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    log.clear();
    audio_set_language("en");
    EXPECT_STREQ(audio_get_language(), "EN");
    EXPECT_EQ(read_file(saved_file()), "EN\n");
    EXPECT_TRUE(log.lines().empty());

    for (const char* bad : {"fr", "Zh", "zh-CN", "EN "}) {
        log.clear();
        audio_set_language(bad);
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN, std::string("未知语言代码: ") + bad + "，保持当前语言: EN"));
        EXPECT_STREQ(audio_get_language(), "EN");
        EXPECT_EQ(read_file(saved_file()), "EN\n");
    }
    log.clear();
    audio_set_language(nullptr);
    audio_set_language("");
    EXPECT_TRUE(log.lines().empty());
    audio_set_language("es");
    EXPECT_EQ(read_file(saved_file()), "es\n");

    EXPECT_STREQ(audio_toggle_cn_en(), "zh");
    EXPECT_STREQ(audio_toggle_cn_en(), "EN");
    EXPECT_EQ(read_file(saved_file()), "EN\n");
}

TEST_F(Language, SavedCopyNeverFollowsALink)
{
    // the folder is the desktop user's: a link there must not steer a root write or read
    std::string target = root.file("elsewhere/victim", "keep\n");
    std::filesystem::create_symlink(target, saved_file());
    audio_set_language("ja");
    EXPECT_EQ(read_file(target), "keep\n");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "保存离线语言配置失败: " + saved_file()));

    write_file(target, "EN\n");
    audio_init_offline_language();
    EXPECT_STREQ(audio_get_language(), "zh");
}

// A FIFO at the saved copy (the folder is the desktop user's) holds
// neither the load at start-up nor a save: the load means "zh" with a
// warning, the save fails with its warning. Should either wait, the case
// opens the other end, so a blocked call fails the case instead of hanging.
TEST_F(Language, FifoAtTheSavedCopyBlocksNothing)
{
    struct fifo_case_t {
        const char* name;
        void (*call)();
        int other_end;  // opening it lets a waiting call go on
        const char* language;
        std::string warning;
    };
    const fifo_case_t cases[] = {
        {"load", [] { audio_init_offline_language(); }, O_WRONLY, "zh",
         saved_file() + " is not a regular file, not read"},
        {"save", [] { audio_set_language("ja"); }, O_RDONLY, "ja", "保存离线语言配置失败: " + saved_file()},
    };
    for (const fifo_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        audio_set_language("ko");
        std::remove(saved_file().c_str());
        ASSERT_EQ(mkfifo(saved_file().c_str(), 0666), 0);
        log.clear();
        std::atomic<bool> done{false};
        std::thread t([&] {
            c.call();
            done.store(true);
        });
        EXPECT_TRUE(eventually([&] { return done.load(); }, 5000)) << "waits on the FIFO";
        if (!done.load()) {
            // a reader stays open (a writer without one would get SIGPIPE);
            // a writer closes at once, so the read sees the end
            int fd = -1;
            while (!done.load()) {
                if (fd < 0)
                    fd = open(saved_file().c_str(), c.other_end | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0 && c.other_end == O_WRONLY) {
                    close(fd);
                    fd = -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            t.join();
            if (fd >= 0)
                close(fd);
        } else {
            t.join();
        }
        EXPECT_STREQ(audio_get_language(), c.language);
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN, c.warning));
        std::remove(saved_file().c_str());
    }
}

// --- downloads --------------------------------------------------------------

// Every file of a pass, in the order it is asked for.
std::vector<std::string> every_prompt_path()
{
    const char* prompts[] = {"noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3",
                             "scanSuccessful.mp3",   "toScanQRCode.mp3",     "Speedupforoneminute.mp3"};
    std::vector<std::string> out;
    for (const char* code : {"", "EN/", "ja/", "ko/", "es/"}) {
        for (const char* p : prompts)
            out.push_back(std::string(code) + p);
        for (int level = 1; level <= kDrivingLevels; level++)
            out.push_back(std::string(code) + "DrivingLevel" + std::to_string(level) + ".mp3");
    }
    return out;
}

class Download : public audiotest::AudioTest {
protected:
    // A local storage trusted through the test CA: a path under
    // /car/audio/ is answered from `answers`, anything else with 404.
    void SetUp() override
    {
        audiotest::AudioTest::SetUp();
        start_store();
    }
    // As a storage server, it keeps connections open.
    static HttpsServerOptions kept()
    {
        HttpsServerOptions o;
        o.keep_alive = true;
        return o;
    }
    void start_store(HttpsServerOptions o = kept())
    {
        store = std::make_unique<HttpsServer>(o);
        store->set_handler([this](const HttpRequest& r) {
            std::lock_guard<std::mutex> lock(mu);
            const std::string rel = r.target.substr(std::min(r.target.size(), sizeof "/car/audio/" - 1));
            auto it = answers.find(rel);
            if (it != answers.end())
                return it->second;
            return HttpResponse{404, "", "text/plain"};
        });
        use_store(store->base_url());
    }
    void use_store(const std::string& base)
    {
        settings_mutable().prompt_base_url = base + "/car/audio/";
        settings_mutable().ca_file = test_ca().ca_cert;
    }
    void serve(const std::string& rel, const std::string& body) { answer(rel, {200, body, "audio/mpeg"}); }
    void answer(const std::string& rel, HttpResponse r)
    {
        std::lock_guard<std::mutex> lock(mu);
        answers[rel] = std::move(r);
    }
    // Paths asked for, relative to the base.
    std::vector<std::string> asked() const
    {
        std::vector<std::string> out;
        for (const HttpRequest& r : store->requests())
            out.push_back(r.target.substr(sizeof "/car/audio/" - 1));
        return out;
    }
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(prompts))
            if (e.path().filename().string()[0] == '.')
                out.push_back(e.path());
        return out;
    }
    int warned_zh() const
    {
        int n = 0;
        for (auto& [level, text] : log.lines())
            if (text.rfind("下载失败 [zh]: ", 0) == 0)
                n++;
        return n;
    }

    std::mutex mu;
    std::map<std::string, HttpResponse> answers;
    std::unique_ptr<HttpsServer> store;
};

TEST_F(Download, EveryMissingFileOfEveryLanguageInOrder)
{
    start_store(HttpsServerOptions{});  // one connection per file
    // 354 handshakes: on a busy machine they may take longer than a pass
    // may; what is fetched is looked at here, not how fast
    prompts_set_time_limits_for_test(0, 0, 600000);
    struct restore_t {
        ~restore_t() { prompts_set_time_limits_for_test(0, 0, 0); }
    } restore;
    serve("toScanQRCode.mp3", "zh-scan");
    serve("DrivingLevel7.mp3", "zh-7");
    serve("EN/connectionFailed.mp3", "en-failed");
    const std::string big(300000, '\x55');
    serve("es/DrivingLevel30.mp3", big);
    prompt("noCameraDetected.mp3", "already here");
    std::filesystem::remove(prompts + "/EN");

    const auto t0 = std::chrono::steady_clock::now();
    download_audio_files();
    RecordProperty("pass_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count()));

    EXPECT_EQ(read_file(prompts + "/toScanQRCode.mp3"), "zh-scan");
    EXPECT_EQ(read_file(prompts + "/DrivingLevel7.mp3"), "zh-7");
    EXPECT_EQ(read_file(prompts + "/EN/connectionFailed.mp3"), "en-failed");
    EXPECT_EQ(read_file(prompts + "/es/DrivingLevel30.mp3"), big);
    EXPECT_EQ(read_file(prompts + "/noCameraDetected.mp3"), "already here");
    EXPECT_FALSE(file_exists(prompts + "/connectionFailed.mp3"));  // 404 there
    EXPECT_TRUE(leftovers().empty());
    struct stat st{};
    ASSERT_EQ(stat((prompts + "/toScanQRCode.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // everything but the file that was there, in order, past every 404
    std::vector<std::string> expected = every_prompt_path();
    expected.erase(expected.begin());
    EXPECT_EQ(asked(), expected);

    // only the six Chinese prompts are reported
    EXPECT_EQ(warned_zh(), 4);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "下载失败 [zh]: connectionFailed.mp3"));
    EXPECT_FALSE(log.has_text("下载失败 [zh]: toScanQRCode.mp3"));
    for (const char* code : {"EN", "ja", "ko", "es"})
        EXPECT_TRUE(std::filesystem::is_directory(prompts + "/" + code));

    // a second pass asks only for what is still missing
    download_audio_files();
    EXPECT_EQ(asked().size(), 179u + 175u);
}

TEST_F(Download, OneConnectionServesThePass)
{
    serve("ja/scanSuccessful.mp3", "ja-scan");
    const auto t0 = std::chrono::steady_clock::now();
    download_audio_files();
    RecordProperty("pass_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count()));
    EXPECT_EQ(store->request_count(), 180u);
    EXPECT_EQ(store->connections(), 1);
    EXPECT_EQ(read_file(prompts + "/ja/scanSuccessful.mp3"), "ja-scan");
}

// Answers that leave their file missing while the pass goes on to the next.
TEST_F(Download, FileLevelFailuresSkipOnlyThatFile)
{
    std::string over_bound(32u << 20, 'x');
    over_bound.push_back('x');
    struct case_t {
        const char* name;
        HttpResponse answer;
    } cases[] = {
        {"not found", {404, "gone", "text/plain"}},
        {"server error", {500, "oops", "text/plain"}},
        {"empty", {200, "", "audio/mpeg"}},
        {"cut short", {200, std::string(5000, 'a'), "audio/mpeg", 0, false, {}, 2000}},
        {"over the size bound", {200, over_bound, "audio/mpeg"}},
        {"redirect to plain http",
         {302, "", "text/plain", 0, false, {{"Location", "http://127.0.0.1:9/x.mp3"}}}},
    };
    // each answer is refused for what it is, not for the time a busy
    // machine takes over 32 MB
    prompts_set_time_limits_for_test(120000, 120000, 600000);
    struct restore_t {
        ~restore_t() { prompts_set_time_limits_for_test(0, 0, 0); }
    } restore;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(prompts);
        start_store();
        answer("noCameraDetected.mp3", c.answer);
        serve("connectionFailed.mp3", "zh-failed");
        log.clear();
        download_audio_files();
        EXPECT_FALSE(file_exists(prompts + "/noCameraDetected.mp3"));
        EXPECT_EQ(read_file(prompts + "/connectionFailed.mp3"), "zh-failed");
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "下载失败 [zh]: noCameraDetected.mp3"));
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(store->request_count(), 180u);
    }
}

// A store that cannot be reached ends the pass at its first file: the
// rest waits for the next start instead of holding this one.
TEST_F(Download, UnreachableStoreEndsThePass)
{
    SilentPort silent;
    struct case_t {
        const char* name;
        std::function<std::string()> base;  // the store's address
    } cases[] = {
        {"refused", [] { return "https://127.0.0.1:" + std::to_string(free_tcp_port()); }},
        {"silent", [&] { return "https://127.0.0.1:" + std::to_string(silent.port()); }},
        {"hangs up", [&] {
             start_store();
             store->set_default({0, "", "", 0, true});
             store->set_handler(nullptr);
             return store->base_url();
         }},
        {"untrusted certificate", [&] {
             HttpsServerOptions o = kept();
             o.cert_file = test_ca().other_cert;
             o.key_file = test_ca().other_key;
             start_store(o);
             return store->base_url();
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(prompts);
        start_store();
        const std::string base = c.base();
        use_store(base);
        log.clear();
        const auto t0 = std::chrono::steady_clock::now();
        download_audio_files();
        // generous: one connect limit, where each of the 180 files paid its
        // own would be many minutes
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        EXPECT_TRUE(log.has_text("音频存储无法访问"));
        EXPECT_EQ(warned_zh(), 6);  // all six are still missing
        EXPECT_LE(store->request_count() + static_cast<size_t>(store->failed_handshakes()), 1u);
        EXPECT_TRUE(leftovers().empty());
        for (const std::string& rel : every_prompt_path())
            EXPECT_FALSE(file_exists(prompts + "/" + rel)) << rel;
    }

    // back again: the next pass fetches what the last one left
    start_store();
    serve("DrivingLevel3.mp3", "zh-3");
    log.clear();
    download_audio_files();
    EXPECT_EQ(read_file(prompts + "/DrivingLevel3.mp3"), "zh-3");
    EXPECT_EQ(store->request_count(), 180u);
    EXPECT_FALSE(log.has_text("音频存储无法访问"));
}

TEST_F(Download, StorageCertificateCheckedWithTheCaFile)
{
    struct case_t {
        const char* name;
        bool ca_file;      // the setting names the test CA
        bool signed_cert;  // the store's certificate is the CA's
        bool fetched;
    } cases[] = {
        {"CA file and its certificate", true, true, true},
        {"no CA file: the system store", false, true, false},
        {"CA file, another certificate", true, false, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(prompts);
        HttpsServerOptions o = kept();
        if (!c.signed_cert) {
            o.cert_file = test_ca().other_cert;
            o.key_file = test_ca().other_key;
        }
        start_store(o);
        serve("EN/scanSuccessful.mp3", "en-scan");
        if (!c.ca_file)
            settings_mutable().ca_file.clear();
        download_lang_audio("EN", "scanSuccessful.mp3");
        EXPECT_EQ(file_exists(prompts + "/EN/scanSuccessful.mp3"), c.fetched);
    }
}

TEST_F(Download, PresentFilesAreNeverFetched)
{
    // whatever they hold, a link included (it is not followed)
    const std::string target = root.file("elsewhere/victim", "keep\n");
    prompt("ko/scanSuccessful.mp3", "");
    std::filesystem::create_symlink(target, prompts + "/ko/toScanQRCode.mp3");
    serve("ko/scanSuccessful.mp3", "new");
    serve("ko/toScanQRCode.mp3", "new");
    download_lang_audio("ko", "scanSuccessful.mp3");
    download_lang_audio("ko", "toScanQRCode.mp3");
    EXPECT_EQ(store->request_count(), 0u);
    EXPECT_EQ(read_file(prompts + "/ko/scanSuccessful.mp3"), "");
    EXPECT_EQ(read_file(target), "keep\n");
}

TEST_F(Download, LinkedFoldersAreNotWrittenThrough)
{
    // a language folder, and then the prompt folder itself, replaced by a link elsewhere
    serve("ko/scanSuccessful.mp3", "ko-scan");
    const std::string elsewhere = root.sub("elsewhere");
    std::filesystem::create_directory_symlink(elsewhere, prompts + "/ko");
    download_lang_audio("ko", "scanSuccessful.mp3");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "创建音频目录失败: " + prompts + "/ko"));
    EXPECT_EQ(store->request_count(), 0u);

    std::filesystem::remove_all(prompts);
    std::filesystem::create_directory_symlink(elsewhere, prompts);
    serve("toScanQRCode.mp3", "zh-scan");
    download_audio_files();
    audio_set_language("EN");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "下载失败 [zh]: toScanQRCode.mp3"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "保存离线语言配置失败: " + prompts + "/offline_lang.txt"));
    EXPECT_EQ(store->request_count(), 0u);
}

// --- playback ---------------------------------------------------------------

class Playback : public audiotest::AudioTest {
protected:
    // ffplay and paplay exit with .NAME-status (0 when absent)
    void SetUp() override
    {
        audiotest::AudioTest::SetUp();
        for (const char* p : {"ffplay", "paplay"})
            stubs.add_script(p, std::string("exit $(cat \"$(dirname \"$0\")/.") + p + "-status\" 2>/dev/null || echo 0)\n");
    }
    void fail(const std::string& player) { write_file(stubs.dir() + "/." + player + "-status", "1\n"); }
    std::string ffplay_last() const
    {
        auto c = stubs.calls("ffplay");
        return c.empty() ? "" : c.back().back();
    }
};

TEST_F(Playback, ChinesePromptPlaysWithFfplay)
{
    std::string path = prompt("connectionSuccessful.mp3");
    play_audio_file("connectionSuccessful.mp3");
    auto c = stubs.calls("ffplay");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], (std::vector<std::string>{"-nodisp", "-autoexit", "-loglevel", "quiet", path}));
    EXPECT_TRUE(stubs.calls("paplay").empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Playback, PaplayWhenFfplayFails)
{
    std::string path = prompt("EN/scanSuccessful.mp3");
    audio_set_language("EN");
    fail("ffplay");
    log.clear();
    play_audio_file("scanSuccessful.mp3");
    ASSERT_EQ(stubs.calls("paplay").size(), 1u);
    EXPECT_EQ(stubs.calls("paplay")[0], (std::vector<std::string>{path}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Playback, EnglishFallsBackToTheChinesePromptSilently)
{
    std::string path = prompt("scanSuccessful.mp3");
    audio_set_language("EN");
    log.clear();
    play_audio_file("scanSuccessful.mp3");
    EXPECT_EQ(ffplay_last(), path);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Playback, SystemSoundsInTheirOrder)
{
    const std::string ubuntu = root.path() + "/usr/share/sounds/ubuntu/stereo/dialog-error.ogg";
    const std::string freedesktop = root.path() + "/usr/share/sounds/freedesktop/stereo/dialog-error.oga";

    // paplay from the ubuntu theme
    play_audio_file("connectionFailed.mp3");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "中文音频不存在: " + prompts + "/connectionFailed.mp3，准备播放系统回退音。"));
    ASSERT_EQ(stubs.calls("paplay").size(), 1u);
    EXPECT_EQ(stubs.calls("paplay")[0][0], ubuntu);
    EXPECT_TRUE(stubs.calls("ffplay").empty());

    // then the freedesktop theme, then ffplay
    fail("paplay");
    play_audio_file("connectionFailed.mp3");
    auto p = stubs.calls("paplay");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1][0], ubuntu);
    EXPECT_EQ(p[2][0], freedesktop);
    ASSERT_EQ(stubs.calls("ffplay").size(), 1u);
    EXPECT_EQ(stubs.calls("ffplay")[0], (std::vector<std::string>{"-nodisp", "-autoexit", "-loglevel", "quiet", ubuntu}));
    EXPECT_FALSE(log.has_text("所有播放尝试均失败"));

    fail("ffplay");
    play_audio_file("connectionFailed.mp3");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "所有播放尝试均失败！"));
}

TEST_F(Playback, SystemSoundByName)
{
    lack("ffplay");
    const std::pair<const char*, const char*> names[] = {
        {"noCameraDetected.mp3", "software-error"}, {"connectionFailed.mp3", "dialog-error"},
        {"connectionSuccessful.mp3", "service-login"}, {"scanSuccessful.mp3", "service-login"},
        {"toScanQRCode.mp3", "dialog-question"},    {"Speedupforoneminute.mp3", "dialog-information"},
    };
    for (auto& [file, sound] : names) {
        play_audio_file(file);
        EXPECT_EQ(stubs.calls("paplay").back()[0], root.path() + "/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg");
    }
}

TEST_F(Playback, NeitherPlayerInstalled)
{
    lack("ffplay");
    lack("paplay");
    prompt("toScanQRCode.mp3");
    std::string en = prompt("EN/toScanQRCode.mp3");
    audio_set_language("EN");
    log.clear();
    play_audio_file("toScanQRCode.mp3");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "音频播放失败: " + en));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "音频播放失败: " + prompts + "/toScanQRCode.mp3"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "音频文件不存在 (EN 及中文回退路径)，准备播放系统回退音。"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "所有播放尝试均失败！"));
    EXPECT_TRUE(stubs.calls("ffplay").empty());
    EXPECT_TRUE(stubs.calls("paplay").empty());
}

}  // namespace
