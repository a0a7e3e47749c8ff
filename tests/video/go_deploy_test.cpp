// The separate video program's deployment against a local HTTPS service
// with a test CA: the configuration, the hash rule, the downloads and the
// unpacking (a real 7z on an archive made here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/device_id.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "support/https_server.h"
#include "support/support.h"
#include "support/test_ca.h"
#include "video/stream_mode/go_deploy.h"

using namespace testsupport;

namespace {

// Hex MD5 of a string by OpenSSL's one-shot digest, two lowercase digits per byte, giving the
// 32-character form the code under test must match.
std::string md5_of(const std::string& data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits plus the terminating NUL.
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        hex += b;
    }
    return hex;
}

std::string upper(std::string s)
{
    // Casting to unsigned char keeps toupper defined for bytes above 0x7f; used to check that an
    // upper-case configured hash still matches.
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Permission, setuid, setgid and sticky bits of the path; a failed stat leaves st zeroed, so a
// missing path reads as 0.
mode_t mode_of(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Two small scripts with different bytes, so their MD5s differ and a hash match tells which one is
// on disk.
const std::string kProgram = "#!/bin/sh\necho new kavel\n";
const std::string kOldProgram = "#!/bin/sh\necho old kavel\n";

class Deploy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are saved before any change so TearDown can restore them; the root, CA and
        // configuration address then all point into this test's own tree and local HTTPS server.
        saved_ = settings();
        settings_mutable().root = root_.path();
        settings_mutable().ca_file = test_ca().ca_cert;
        settings_mutable().config_base_url = server_.base_url();
        fileroot_set(root_.path());
        settings_mutable().startup_wait_scale = 0.001;
        // The number file must exist before device_id_file_init reads it; AB020200000001 is the
        // number answer() expects in the configuration query.
        root_.file("home/orangepi/car/master/Deviceld.txt", "AB020200000001\n");
        device_id_file_init();
        device_mqtt_topic_init();
        dir_ = root_.path() + "/home/orangepi/kavel";
        // Clears deployment state an earlier test may have left before any check runs.
        go_deploy_reset_for_test();
        // which, sudo and 7z become recording stubs, so nothing is installed or unpacked for real
        // and each call can be inspected.
        stubs_.add("which");
        stubs_.add("sudo");
        stubs_.add("7z");
        server_.set_handler([this](const HttpRequest& r) { return answer(r); });
    }
    void TearDown() override
    {
        // Single tests shorten these limits; zero sets them back before the next test.
        go_deploy_set_limits_for_test(0, 0);
        go_deploy_set_size_limit_for_test(0);
        go_deploy_reset_for_test();
        device_identity_reset_for_test();
        settings_mutable() = saved_;
        fileroot_set("");
    }

    // Runs on the server's threads: the exact configuration query gets config_, any other known
    // target its entry in files_, anything else a 404 HTML page.
    HttpResponse answer(const HttpRequest& r)
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (r.target == "/device/getConfig?deviceNo=AB020200000001")
            return {200, config_};
        auto it = files_.find(r.target);
        if (it != files_.end())
            return it->second;
        return {404, "<html>not here</html>", "text/html"};
    }

    // The configuration's "moreInfo" object.
    void more_info(const std::string& json)
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Wraps the object in a code-200 envelope with one mqtt address, the shape the
        // configuration request is answered in.
        config_ = R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],"moreInfo":)" + json + "}}";
    }
    void serve(const std::string& target, HttpResponse r)
    {
        std::lock_guard<std::mutex> lk(mu_);
        files_[target] = std::move(r);
    }
    std::string url(const std::string& target) const { return server_.base_url() + target; }
    // extra goes inside the object verbatim, so it starts with a comma: go(",\"goHash\":\"h\"")
    // gives {"webrtcMode":"go","goUrl":"<server>/kavel","goHash":"h"}.
    std::string go(const std::string& extra) const
    {
        return R"({"webrtcMode":"go","goUrl":")" + url("/kavel") + "\"" + extra + "}";
    }
    // Counts requests with exactly this target, so the configuration query never counts as a
    // download.
    int downloads(const std::string& target) const
    {
        int n = 0;
        for (const HttpRequest& r : server_.requests())
            n += r.target == target;
        return n;
    }
    // Nothing half-written is left in the folder.
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        // With an error_code a folder that does not exist yet gives an empty list instead of
        // throwing.
        for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
            if (e.path().filename().string()[0] == '.')
                out.push_back(e.path().filename().string());
        return out;
    }
    void make_dir() const
    {
        std::filesystem::create_directories(dir_);
    }
    // A real archive (password, encrypted names) holding proxy.py; the real
    // 7z unpacks from here on.
    std::string real_archive(const std::string& password, const std::string& script)
    {
        // The archive is made with /usr/bin/7z by full path, bypassing the stub; -mhe=on also
        // encrypts the file names inside.
        std::string src = root_.sub("src");
        write_file(src + "/proxy.py", script);
        std::string made = root_.path() + "/made.7z";
        std::filesystem::remove(made);
        command_options_t quiet;
        quiet.capture_output = true;
        quiet.timeout_ms = 60000;
        EXPECT_EQ(run_command({"/usr/bin/7z", "a", "-bd", "-p" + password, "-mhe=on", made, src + "/proxy.py"}, quiet)
                      .status,
                  0);
        std::filesystem::remove(stubs_.dir() + "/7z");
        return read_file(made);
    }
    // A root-owned 0600 file outside the folder, for links to point at.
    std::string victim(const std::string& content)
    {
        // Tests afterwards check that this content and the 0600 mode are unchanged.
        std::string v = root_.file("etc/secret", content);
        chmod(v.c_str(), 0600);
        return v;
    }

    settings_t saved_;
    TempDir root_;
    // what the server answers; it outlives the server's connection threads
    std::mutex mu_;
    std::string config_;
    std::map<std::string, HttpResponse> files_;
    HttpsServer server_;
    StubCommands stubs_;
    LogCapture log_;
    // The program folder, root/home/orangepi/kavel, where the program, the archive and its
    // unpacked files go.
    std::string dir_;
};

TEST_F(Deploy, Md5OfAFile)
{
    // "abc" has the well-known MD5 shown below; the 10000-byte file is compared with this file's
    // own digest helper.
    std::string p = root_.file("abc", "abc");
    char out[33];
    ASSERT_EQ(calculate_file_hash(p.c_str(), out), 0);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    std::string big = root_.file("big", std::string(10000, 'x'));
    ASSERT_EQ(calculate_file_hash(big.c_str(), out), 0);
    EXPECT_EQ(std::string(out), md5_of(std::string(10000, 'x')));
    // A file that does not exist gives -1.
    EXPECT_EQ(calculate_file_hash((root_.path() + "/none").c_str(), out), -1);
}

TEST_F(Deploy, ModeOtherThanGoIsRecordedOnly)
{
    // A mixed-case key is still read and "Go" kept as written; a 40-character mode is stored as
    // its first 31 characters; each returns 0.
    struct Case {
        const char* more;
        const char* mode;
    } cases[] = {
        {R"({"webrtcMode":"web","goUrl":"https://x/kavel"})", "web"},
        {R"({"WEBRTCMODE":"Go"})", "Go"},
        {R"({"webrtcMode":"0123456789012345678901234567890123456789"})", "0123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        more_info(c.more);
        EXPECT_EQ(go_deploy_check_and_update(), 0) << c.more;
        EXPECT_STREQ(g_webrtc_mode, c.mode);
    }
    // One configuration request per case and no tool lookups: outside go mode nothing is fetched
    // or installed.
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_TRUE(stubs_.calls("which").empty());
    // the folder is made private to its owner for writing
    EXPECT_EQ(mode_of(dir_), 0755u);
}

TEST_F(Deploy, ConfigurationFailures)
{
    // Unparsable text, data without moreInfo or with a null one, no data at all, and a non-string
    // mode: each returns -1 and leaves the mode at "web".
    struct Case {
        std::string body;
        int level;
        const char* line;
    } cases[] = {
        {"not json", LOG_LEVEL_ERROR, "JSON Parse Error"},
        {R"({"code":200,"data":{"mqtt":[]}})", LOG_LEVEL_WARN, "moreInfo is null"},
        {R"({"code":200,"data":{"moreInfo":null}})", LOG_LEVEL_WARN, "moreInfo is null"},
        {R"({"code":200})", 0, nullptr},
        {R"({"code":200,"data":{"moreInfo":{"webrtcMode":5}}})", 0, nullptr},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            config_ = c.body;
        }
        log_.clear();
        EXPECT_EQ(go_deploy_check_and_update(), -1) << c.body;
        // Cases without a log line only check the result and the mode.
        if (c.line) {
            EXPECT_TRUE(log_.has(c.level, c.line)) << c.body;
        }
        EXPECT_STREQ(g_webrtc_mode, "web");
    }

    // Points the configuration at a port from free_tcp_port, where the request fails inside curl.
    settings_mutable().config_base_url = "https://127.0.0.1:" + std::to_string(free_tcp_port());
    log_.clear();
    EXPECT_EQ(go_deploy_check_and_update(), -1);
    EXPECT_TRUE(log_.has_text("curl_easy_perform() failed: "));

    // With the identity cleared the number is empty, so the call fails and logs before sending
    // anything.
    device_identity_reset_for_test();
    EXPECT_EQ(go_deploy_check_and_update(), -1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "deviceNo is empty"));
}

// The request sends the number as the topics carry it: one that is no
// device number (a "/" adds a path level, a 0xff byte is no text) goes as
// the placeholder, as the configuration request sends it.
TEST_F(Deploy, RequestCarriesTheCheckedNumber)
{
    more_info(R"({"webrtcMode":"web"})");
    // A slash, a 0xff byte and a short number: each goes out as the fourteen-zero placeholder.
    for (const char* number : {"AB0202/2345678", "AB0202\xff" "2345678", "AB0202"}) {
        SCOPED_TRACE(number);
        device_identity_reset_for_test();
        root_.file("home/orangepi/car/master/Deviceld.txt", std::string(number) + "\n");
        device_id_file_init();
        device_mqtt_topic_init();
        const size_t before = server_.request_count();
        go_deploy_check_and_update();
        ASSERT_EQ(server_.request_count(), before + 1);
        EXPECT_EQ(server_.requests().back().target, "/device/getConfig?deviceNo=00000000000000");
    }
}

TEST_F(Deploy, GoWithoutDownloadAddress)
{
    // go mode without goUrl fails with -1 but still records "go".
    more_info(R"({"webrtcMode":"go"})");
    EXPECT_EQ(go_deploy_check_and_update(), -1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "goUrl is missing"));
    EXPECT_STREQ(g_webrtc_mode, "go");
}

// "which pip3 > /dev/null 2>&1": the path it prints stays off the
// controller's terminal.
TEST_F(Deploy, ToolCheckWritesNothingToOurTerminal)
{
    // which succeeds and prints a path; nothing of it may reach stdout.
    stubs_.add("which", 0, "/usr/bin/pip3\n");
    std::string archive = "7z bytes";
    serve("/video_proxy.7z", {200, archive, "application/octet-stream"});
    more_info(go(R"(,"pythonUrl":")" + url("/video_proxy.7z") + R"(","pythonHash":")" + md5_of(archive) + "\""));
    ::testing::internal::CaptureStdout();
    go_deploy_check_and_update();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stubs_.calls("which").size(), 2u);  // pip3 and 7z
}

TEST_F(Deploy, MissingInstallersAreInstalledWithSudo)
{
    // which fails for every tool, so both installers run; the sudo script fails with 100 only for
    // arguments mentioning p7zip.
    stubs_.add("which", 1);
    stubs_.add_script("sudo", "case \"$*\" in *p7zip*) exit 100;; esac\nexit 0\n");
    std::string archive = "7z bytes";
    serve("/video_proxy.7z", {200, archive, "application/octet-stream"});
    more_info(go(R"(,"pythonUrl":")" + url("/video_proxy.7z") + R"(","pythonHash":")" + md5_of(archive) + "\""));
    // Still 0 though one install failed.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "pip3 not found. Installing python3-pip..."));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "python3-pip installation completed successfully."));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "7z not found. Installing p7zip-full..."));
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "Failed to install p7zip-full, return code: 100"));
    std::vector<std::vector<std::string>> sudo = stubs_.calls("sudo");
    // Both installs go through sudo -n apt-get install -y; sudo[2] is left unchecked.
    ASSERT_EQ(sudo.size(), 4u);
    EXPECT_EQ(sudo[0], (std::vector<std::string>{"-n", "apt-get", "update"}));
    EXPECT_EQ(sudo[1], (std::vector<std::string>{"-n", "apt-get", "install", "-y", "python3-pip"}));
    EXPECT_EQ(sudo[3], (std::vector<std::string>{"-n", "apt-get", "install", "-y", "p7zip-full"}));
    EXPECT_EQ(stubs_.calls("7z").size(), 1u);  // tried all the same
}

TEST_F(Deploy, CurrentProgramWithUpperCaseHashIsKept)
{
    make_dir();
    std::string exe = root_.file("home/orangepi/kavel/kavel", kOldProgram);
    // 0777 is set so the test sees it brought back to 0755 without a download.
    chmod(exe.c_str(), 0777);
    // The hash is the current program's, upper-cased, so it matches and nothing is fetched.
    more_info(go(R"(,"goHash":")" + upper(md5_of(kOldProgram)) + "\""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_EQ(downloads("/kavel"), 0);
    EXPECT_EQ(read_file(exe), kOldProgram);
    EXPECT_EQ(mode_of(exe), 0755u);
}

TEST_F(Deploy, MissingProgramIsDownloadedAndChecked)
{
    serve("/kavel", {200, kProgram, "application/octet-stream"});
    more_info(go(R"(,"goHash":")" + md5_of(kProgram) + "\""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    std::string exe = dir_ + "/kavel";
    EXPECT_EQ(read_file(exe), kProgram);
    EXPECT_EQ(mode_of(exe), 0755u);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "kavel file not found, downloading..."));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Downloading from: " + url("/kavel")));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Download success."));
    // The download went through a dot-file that is gone once it is in place.
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Deploy, StaleProgramIsReplacedWithoutTruncatingTheRunningCopy)
{
    make_dir();
    std::string exe = root_.file("home/orangepi/kavel/kavel", kOldProgram);
    // A descriptor opened before the update, standing for the running program.
    int running = open(exe.c_str(), O_RDONLY | O_CLOEXEC);  // as a running program holds it
    ASSERT_GE(running, 0);
    serve("/kavel", {200, kProgram, "application/octet-stream"});
    more_info(go(R"(,"goHash":")" + md5_of(kProgram) + "\""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Hash mismatch. Local: " + md5_of(kOldProgram) + ", Cloud: " +
                                             md5_of(kProgram) + ". Re-downloading..."));
    EXPECT_EQ(read_file(exe), kProgram);
    char buf[64] = {};
    // The old descriptor still reads the old bytes while the path gives the new ones, so the file
    // was replaced under its name, not rewritten in place.
    ASSERT_GT(read(running, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), kOldProgram);
    close(running);
}

TEST_F(Deploy, FailedDownloadsLeaveTheOldProgram)
{
    // A plain-HTTP server holding the right program; it must never be asked.
    HttpsServerOptions plain_http;
    plain_http.tls = false;
    HttpsServer plain(plain_http);
    plain.set_default({200, kProgram});
    struct Case {
        std::string name;
        std::string go_url;
        HttpResponse answer;
        std::string detail;
    } cases[] = {
        {"mismatch", url("/kavel"), {200, "not the program"}, "Downloaded file hash mismatch. Local: "},
        {"404 body", url("/kavel"), {404, "<html>Not Found</html>", "text/html"}, "Download failed: HTTP status 404"},
        {"http redirect",
         url("/kavel"),
         {302, "", "text/plain", 0, false, {{"Location", plain.base_url() + "/kavel"}}},
         "Download failed: Unsupported protocol"},
        {"http address", plain.base_url() + "/kavel", {}, "Download failed: Unsupported protocol"},
        {"oversized", url("/kavel"), {200, std::string(4096, 'x')}, "Download failed: answer over 1024 bytes"},
    };
    // With a 1024-byte cap the 4096-byte answer below is refused as oversized.
    go_deploy_set_size_limit_for_test(1024);
    make_dir();
    std::string exe = root_.file("home/orangepi/kavel/kavel", kOldProgram);
    // Each case fails in its own way yet returns 0, logs "Download failed.", keeps the old program
    // byte for byte and leaves no dot-file.
    for (const Case& c : cases) {
        serve("/kavel", c.answer);
        more_info(R"({"webrtcMode":"go","goUrl":")" + c.go_url + R"(","goHash":")" + md5_of(kProgram) + "\"}");
        log_.clear();
        EXPECT_EQ(go_deploy_check_and_update(), 0) << c.name;
        EXPECT_TRUE(log_.has_text(c.detail)) << c.name;
        EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "Download failed.")) << c.name;
        EXPECT_FALSE(log_.has_text("Download success.")) << c.name;
        EXPECT_EQ(read_file(exe), kOldProgram) << c.name;
        EXPECT_TRUE(temp_files().empty()) << c.name;
    }
    EXPECT_EQ(plain.request_count(), 0u);  // never followed to plain http
}

TEST_F(Deploy, StalledServerTimesOut)
{
    // Shortened limits, set back to zero in TearDown.
    go_deploy_set_limits_for_test(2000, 500);
    // Under the limits above this answer makes curl report a timeout; no program and no partial
    // file may remain.
    serve("/kavel", {200, kProgram, "application/octet-stream", 20000});
    more_info(go(R"(,"goHash":")" + md5_of(kProgram) + "\""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has_text("Download failed: Timeout was reached"));
    EXPECT_FALSE(file_exists(dir_ + "/kavel"));
    EXPECT_TRUE(temp_files().empty());
}

// Without a configured hash a missing program is still fetched (a device
// set to this mode would otherwise never get it), and the log says so.
TEST_F(Deploy, NoHashDownloadsAMissingProgramUnchecked)
{
    // No goHash configured and no program present.
    serve("/kavel", {200, kProgram});
    more_info(go(""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_EQ(downloads("/kavel"), 1);
    EXPECT_EQ(read_file(dir_ + "/kavel"), kProgram);
    EXPECT_EQ(mode_of(dir_ + "/kavel"), 0755u);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "goHash is missing, kavel downloaded without a hash check"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Download success."));
    EXPECT_TRUE(temp_files().empty());
    std::filesystem::remove(dir_ + "/kavel");
    log_.clear();

    // one that is there stays, as it is
    std::string exe = root_.file("home/orangepi/kavel/kavel", kOldProgram);
    // An existing program is kept with a warning and not requested again.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "goHash is missing, skipping hash check"));
    EXPECT_EQ(read_file(exe), kOldProgram);
    EXPECT_EQ(downloads("/kavel"), 1);
}

TEST_F(Deploy, ArchiveCases)
{
    make_dir();
    std::string exe = root_.file("home/orangepi/kavel/kavel", kOldProgram);
    std::string archive = root_.file("home/orangepi/kavel/video_proxy.7z", "current archive");
    // goHash matches the installed program, so only the archive steps vary below.
    const std::string go_part = R"(,"goHash":")" + md5_of(kOldProgram) + R"(","pythonUrl":")" + url("/video_proxy.7z") + "\"";

    // current: neither downloaded nor unpacked
    more_info(go(go_part + R"(,"pythonHash":")" + md5_of("current archive") + "\""));
    // The present archive's hash matches, so it is neither fetched nor unpacked.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    // present without a hash: left alone
    more_info(go(go_part));
    // A present archive without pythonHash is left alone, with a warning.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "goHash missing for 7z check"));
    // no address: nothing to do
    more_info(go(R"(,"goHash":")" + md5_of(kOldProgram) + R"(","pythonUrl":"","pythonHash":"00"})"));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    // Across the three steps above there is no archive request and no 7z run.
    EXPECT_EQ(downloads("/video_proxy.7z"), 0);
    EXPECT_TRUE(stubs_.calls("7z").empty());

    // failed download
    std::filesystem::remove(archive);
    // The archive is removed and not yet served, so the download gets a 404; nothing is kept and
    // 7z never runs.
    more_info(go(go_part + R"(,"pythonHash":")" + md5_of("new archive") + "\""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "video_proxy.7z not found, need download."));
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "Download 7z failed."));
    EXPECT_FALSE(file_exists(archive));
    EXPECT_TRUE(stubs_.calls("7z").empty());

    // missing without a hash: fetched unchecked and unpacked
    serve("/video_proxy.7z", {200, "some archive", "application/octet-stream"});
    more_info(go(go_part));
    // The unchecked download is unpacked by the stub 7z exactly once.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "pythonHash is missing, video_proxy.7z downloaded without a hash check"));
    EXPECT_EQ(stubs_.calls("7z").size(), 1u);
    EXPECT_EQ(read_file(archive), "some archive");
}

TEST_F(Deploy, RealArchiveIsUnpackedAndAFailedUnpackIsRetried)
{
    // Encrypted with SECRET-1; later steps switch the configured password between a wrong one and
    // this.
    std::string bytes = real_archive("SECRET-1", "print('proxy')\n");
    serve("/video_proxy.7z", {200, bytes, "application/octet-stream"});

    make_dir();
    root_.file("home/orangepi/kavel/kavel", kOldProgram);
    more_info(go(R"(,"goHash":")" + md5_of(kOldProgram) + R"(","pythonUrl":")" + url("/video_proxy.7z") +
                 R"(","pythonHash":")" + md5_of(bytes) + "\""));

    // a wrong password: nothing takes the archive's place
    settings_mutable().kavel_archive_password = "wrong";
    // 7z exits with 2 on the wrong password; the archive is deleted too, so the next run fetches
    // it again.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "Extraction failed with code: 2"));
    EXPECT_FALSE(file_exists(dir_ + "/video_proxy.7z"));
    EXPECT_FALSE(file_exists(dir_ + "/proxy.py"));
    EXPECT_TRUE(temp_files().empty());

    // the next start fetches and unpacks it again
    settings_mutable().kavel_archive_password = "SECRET-1";
    log_.clear();
    // Second download of the archive, so downloads() reaches 2 below.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Downloading 7z from: " + url("/video_proxy.7z")));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Download 7z success. Preparing to extract..."));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Extraction success."));
    EXPECT_EQ(read_file(dir_ + "/proxy.py"), "print('proxy')\n");
    EXPECT_EQ(read_file(dir_ + "/video_proxy.7z"), bytes);
    EXPECT_EQ(mode_of(dir_ + "/video_proxy.7z"), 0644u);
    EXPECT_EQ(downloads("/video_proxy.7z"), 2);
    // the password is never logged
    for (const auto& l : log_.lines())
        EXPECT_EQ(l.second.find("SECRET-1"), std::string::npos) << l.second;

    // current now: not unpacked again
    std::filesystem::remove(dir_ + "/proxy.py");
    // The archive's hash now matches, so the removed proxy.py is not brought back.
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_FALSE(file_exists(dir_ + "/proxy.py"));
    EXPECT_EQ(downloads("/video_proxy.7z"), 2);
}

// The folder is the desktop user's: links planted in it are never followed
// by the root process, neither by a mode change nor by a read or a write.
struct LinkCase {
    const char* name;
    // Whether goHash is configured; it is the hash of the linked file's content, so a followed
    // link would look current.
    bool with_hash;
    bool hard;  // a hard link instead of a symbolic one
};

// Prints only the case name in gtest messages.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Runs each LinkCase on the Deploy fixture.
class DeployLink : public Deploy, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DeployLink, ProgramLinkIsNotFollowed)
{
    const LinkCase& c = GetParam();
    make_dir();
    std::string target = victim(kOldProgram);
    if (c.hard)
        ASSERT_EQ(link(target.c_str(), (dir_ + "/kavel").c_str()), 0);
    else
        ASSERT_EQ(symlink(target.c_str(), (dir_ + "/kavel").c_str()), 0);
    serve("/kavel", {200, kOldProgram, "application/octet-stream"});
    // The served content is that same program, so a download passes its check.
    more_info(go(c.with_hash ? R"(,"goHash":")" + md5_of(kOldProgram) + "\"" : std::string()));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    // The target keeps its 0600 mode and content: no chmod, read-then-write or replacement went
    // through the link.
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), kOldProgram);
    struct stat st{};
    ASSERT_EQ(lstat((dir_ + "/kavel").c_str(), &st), 0);
    if (c.with_hash) {
        // replaced by a checked download: the link itself, not what it named
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(read_file(dir_ + "/kavel"), kOldProgram);
        EXPECT_EQ(downloads("/kavel"), 1);
    } else {
        // Without a hash the entry stays as found: a symlink remains a symlink, a hard link a
        // regular file, and nothing is downloaded.
        EXPECT_EQ(S_ISLNK(st.st_mode), !c.hard);
        EXPECT_EQ(downloads("/kavel"), 0);
    }
    EXPECT_TRUE(temp_files().empty());
}

const LinkCase kLinkCases[] = {
    {"WithHash", true, false},
    {"WithoutHash", false, false},
    {"HardLinkWithHash", true, true},
    {"HardLinkWithoutHash", false, true},
};

// Names each instance after its case, as in Cases/DeployLink.ProgramLinkIsNotFollowed/WithHash.
INSTANTIATE_TEST_SUITE_P(Cases, DeployLink, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Deploy, FolderThatIsALinkIsRefused)
{
    // A 0700 folder with one 0600 program; the program folder itself is then made a symlink to it.
    std::string elsewhere = root_.sub("etc/private");
    chmod(elsewhere.c_str(), 0700);
    std::string inside = root_.file("etc/private/kavel", kOldProgram);
    chmod(inside.c_str(), 0600);
    std::filesystem::create_directories(root_.path() + "/home/orangepi");
    ASSERT_EQ(symlink(elsewhere.c_str(), dir_.c_str()), 0);
    serve("/kavel", {200, kProgram, "application/octet-stream"});
    more_info(go(R"(,"goHash":")" + md5_of(kProgram) + "\""));
    // Refused with -1, yet the mode "go" is recorded.
    EXPECT_EQ(go_deploy_check_and_update(), -1);
    EXPECT_STREQ(g_webrtc_mode, "go");
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "Program folder is a link or not a folder, not used: " + dir_));
    EXPECT_EQ(mode_of(elsewhere), 0700u);
    EXPECT_EQ(mode_of(inside), 0600u);
    EXPECT_EQ(read_file(inside), kOldProgram);
    EXPECT_EQ(downloads("/kavel"), 0);
    // The linked folder still holds its single entry: nothing was written into it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);
}

// Unpacking goes into a folder of our own; the results replace what stands
// at their names, links included, and merge into folders already there.
TEST_F(Deploy, UnpackReplacesLinksAndNeverWritesThroughThem)
{
    // The archive's proxy.py differs from anything in the folder, so its arrival is visible.
    std::string bytes = real_archive("SECRET-1", "print('new')\n");
    settings_mutable().kavel_archive_password = "SECRET-1";
    serve("/video_proxy.7z", {200, bytes, "application/octet-stream"});
    make_dir();
    root_.file("home/orangepi/kavel/kavel", kOldProgram);
    root_.file("home/orangepi/kavel/keep.txt", "the user's own\n");
    std::string target = victim("root only\n");
    // proxy.py starts as a symlink to the root-only file.
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/proxy.py").c_str()), 0);
    more_info(go(R"(,"goHash":")" + md5_of(kOldProgram) + R"(","pythonUrl":")" + url("/video_proxy.7z") +
                 R"(","pythonHash":")" + md5_of(bytes) + "\""));
    EXPECT_EQ(go_deploy_check_and_update(), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Extraction success."));
    // The linked file is untouched, proxy.py is now a regular file with the archive's content, and
    // keep.txt is left as the user had it.
    EXPECT_EQ(read_file(target), "root only\n");
    EXPECT_EQ(mode_of(target), 0600u);
    struct stat st{};
    ASSERT_EQ(lstat((dir_ + "/proxy.py").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir_ + "/proxy.py"), "print('new')\n");
    EXPECT_EQ(read_file(dir_ + "/keep.txt"), "the user's own\n");
    EXPECT_EQ(read_file(dir_ + "/video_proxy.7z"), bytes);
    EXPECT_TRUE(temp_files().empty());
}

}  // namespace
