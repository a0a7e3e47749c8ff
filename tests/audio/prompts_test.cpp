// Voice prompts: the language and its saved copy, the downloads through a
// stub wget (and the real wget once, against a local HTTPS storage), and
// the playback fallbacks in their order.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

// --- downloads --------------------------------------------------------------

constexpr const char* kBase = "https://127.0.0.1:9/car/audio/";

class Download : public audiotest::AudioTest {
protected:
    // The stub storage: a URL is served when <store>/<path after the base>
    // exists; .partial makes every transfer print a little and fail.
    void SetUp() override
    {
        audiotest::AudioTest::SetUp();
        settings_mutable().prompt_base_url = kBase;
        store = root.sub("store");
        stubs.add_script("wget", "for a; do url=$a; done\n"
                                 "rel=${url#" + std::string(kBase) + "}\n"
                                 "d=$(dirname \"$0\")\n"
                                 "if [ -e \"$d/.partial\" ]; then printf 'trunc'; exit 4; fi\n"
                                 "[ -f '" + store + "'/\"$rel\" ] || exit 8\n"
                                 "cat '" + store + "'/\"$rel\"\n");
    }
    std::vector<std::string> urls() const
    {
        std::vector<std::string> out;
        for (auto& c : stubs.calls("wget"))
            out.push_back(c.back());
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
    std::string store;
};

TEST_F(Download, EveryMissingFileOfEveryLanguageInOrder)
{
    write_file(store + "/toScanQRCode.mp3", "zh-scan");
    write_file(store + "/DrivingLevel7.mp3", "zh-7");
    root.file("store/EN/connectionFailed.mp3", "en-failed");
    prompt("noCameraDetected.mp3", "already here");
    std::filesystem::remove(prompts + "/EN");

    download_audio_files();

    EXPECT_EQ(read_file(prompts + "/toScanQRCode.mp3"), "zh-scan");
    EXPECT_EQ(read_file(prompts + "/DrivingLevel7.mp3"), "zh-7");
    EXPECT_EQ(read_file(prompts + "/EN/connectionFailed.mp3"), "en-failed");
    EXPECT_EQ(read_file(prompts + "/noCameraDetected.mp3"), "already here");
    EXPECT_TRUE(leftovers().empty());

    std::vector<std::string> u = urls();
    ASSERT_EQ(u.size(), 5u * 36u - 1u);  // everything but the file that was there
    EXPECT_EQ(u[0], std::string(kBase) + "connectionFailed.mp3");
    EXPECT_EQ(u[5], std::string(kBase) + "DrivingLevel1.mp3");
    EXPECT_EQ(u[34], std::string(kBase) + "DrivingLevel30.mp3");
    EXPECT_EQ(u[35], std::string(kBase) + "EN/noCameraDetected.mp3");
    EXPECT_EQ(u[35 + 6], std::string(kBase) + "EN/DrivingLevel1.mp3");
    EXPECT_EQ(u.back(), std::string(kBase) + "es/DrivingLevel30.mp3");
    EXPECT_EQ(stubs.calls("wget")[0], (std::vector<std::string>{"-q", "-O", "-", u[0]}));

    // only the six Chinese prompts are reported
    int warned = 0;
    for (auto& [level, text] : log.lines())
        if (text.rfind("下载失败 [zh]: ", 0) == 0)
            warned++;
    EXPECT_EQ(warned, 4);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "下载失败 [zh]: connectionFailed.mp3"));
    for (const char* code : {"EN", "ja", "ko", "es"})
        EXPECT_TRUE(std::filesystem::is_directory(prompts + "/" + code));

    // a second run fetches only what is still missing
    std::remove((stubs.dir() + "/.wget.calls").c_str());
    download_audio_files();
    EXPECT_EQ(urls().size(), 5u * 36u - 4u);
}

TEST_F(Download, InterruptedTransferLeavesNoPrompt)
{
    write_file(stubs.dir() + "/.partial", "");
    download_lang_audio("ko", "scanSuccessful.mp3");
    EXPECT_FALSE(file_exists(prompts + "/ko/scanSuccessful.mp3"));
    EXPECT_TRUE(leftovers().empty());
    ASSERT_EQ(urls().size(), 1u);
    EXPECT_EQ(urls()[0], std::string(kBase) + "ko/scanSuccessful.mp3");
}

TEST_F(Download, LinkedFoldersAreNotWrittenThrough)
{
    // a language folder, and then the prompt folder itself, replaced by a link elsewhere
    root.file("store/ko/scanSuccessful.mp3", "ko-scan");
    const std::string elsewhere = root.sub("elsewhere");
    std::filesystem::create_directory_symlink(elsewhere, prompts + "/ko");
    download_lang_audio("ko", "scanSuccessful.mp3");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "创建音频目录失败: " + prompts + "/ko"));
    EXPECT_TRUE(stubs.calls("wget").empty());

    std::filesystem::remove_all(prompts);
    std::filesystem::create_directory_symlink(elsewhere, prompts);
    root.file("store/toScanQRCode.mp3", "zh-scan");
    download_audio_files();
    audio_set_language("EN");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "下载失败 [zh]: toScanQRCode.mp3"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "保存离线语言配置失败: " + prompts + "/offline_lang.txt"));
    EXPECT_TRUE(stubs.calls("wget").empty());
}

TEST_F(Download, CaFileReachesWget)
{
    settings_mutable().ca_file = "/etc/test-ca.pem";
    download_lang_audio("ja", "toScanQRCode.mp3");
    EXPECT_EQ(stubs.calls("wget")[0],
              (std::vector<std::string>{"-q", "--ca-certificate=/etc/test-ca.pem", "-O", "-",
                                        std::string(kBase) + "ja/toScanQRCode.mp3"}));
}

// The real wget against a local storage with the test CA.
TEST(DownloadReal, RealWgetVerifiesTheStorage)
{
    if (system("command -v wget >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wget is not installed";
    TempDir root;
    fileroot_set(root.path());
    settings_t saved = settings();
    const std::string prompts = root.sub("home/orangepi/audio");
    const std::string mp3(3000, '\x55');
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        HttpsServerOptions o;
        if (!trusted) {
            o.cert_file = test_ca().other_cert;
            o.key_file = test_ca().other_key;
        }
        HttpsServer server(o);
        server.set_handler([&](const HttpRequest& r) {
            if (r.target == "/car/audio/EN/scanSuccessful.mp3")
                return HttpResponse{200, mp3, "audio/mpeg"};
            return HttpResponse{404, "", "text/plain"};
        });
        settings_mutable().ca_file = test_ca().ca_cert;
        settings_mutable().prompt_base_url = server.base_url() + "/car/audio/";
        download_lang_audio("EN", "scanSuccessful.mp3");
        download_lang_audio("EN", "toScanQRCode.mp3");  // 404
        if (trusted)
            EXPECT_EQ(read_file(prompts + "/EN/scanSuccessful.mp3"), mp3);
        else
            EXPECT_FALSE(file_exists(prompts + "/EN/scanSuccessful.mp3"));
        EXPECT_FALSE(file_exists(prompts + "/EN/toScanQRCode.mp3"));
        std::filesystem::remove_all(prompts + "/EN");
    }
    settings_mutable() = saved;
    fileroot_set("");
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
