// QR provisioning with a real QR code (qrencode) decoded by the real
// zbarimg from the snapshot a stub fswebcam writes, and the internet check
// against local targets.
#include "core/device_id.h"
#include "core/json_ptr.h"
#include "core/timeutil.h"
#include "platform/command.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "net_fixture.h"
#include "network/qr_provision.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using nettest::NetFixture;
using nettest::Recorder;
using testsupport::HttpResponse;
using testsupport::HttpsServer;
using testsupport::HttpsServerOptions;
using Argv = std::vector<std::string>;

namespace {

// Counts calls to the download hook that SetUp installs. Every SetUp resets it, so each test sees
// only its own downloads.
int s_downloads = 0;

// Makes the module look offline unless a test overrides it. The one connectivity target is only
// reached through a ping stub that exits 1, and the configuration URL points at a freshly chosen
// free port on this host. The configuration URL is also where the Internet tests aim their own
// server.
class Qr : public NetFixture {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the temporary root and the stub folder exist before the
        // lines below add to them.
        NetFixture::SetUp();
        settings_t& s = settings_mutable();
        // Scales the module's start-up waits by a thousandth, so a loop that waits seconds per
        // pass finishes in milliseconds.
        s.startup_wait_scale = 0.001;
        s.connectivity_targets = {"192.0.2.1"};
        // HTTPS servers made with the test CA's certificate verify against this file. A server
        // using the other certificate does not.
        s.ca_file = testsupport::test_ca().ca_cert;
        s.config_base_url = "https://127.0.0.1:" + std::to_string(testsupport::free_tcp_port());
        // Drops any device number cached by an earlier test, so identity is read afresh. TearDown
        // resets it again for the next fixture.
        device_identity_reset_for_test();
        // With ping exiting 1, every ping check fails until a test replaces this stub.
        stubs.add("ping", 1);
        s_downloads = 0;
        // Swaps the real download for a counter, so a test can check that the step ran exactly
        // once without any network access.
        network_audio_ops().download_audio_files = [] { s_downloads++; };
    }
    void TearDown() override
    {
        device_identity_reset_for_test();
        NetFixture::TearDown();
    }
    // The camera "sees" a QR code of this text.
    void show(const std::string& text)
    {
        // qrencode -8 encodes the text as 8-bit data into a real PNG. zbarimg must then decode it
        // back byte for byte.
        std::string png = root.path() + "/code.png";
        ASSERT_EQ(run_status({"qrencode", "-8", "-o", png, text}), 0);
        // The stub copies the PNG to its last argument, taken with eval from ${$#}. That argument
        // is the snapshot path the module passes, as the first test's expected argv shows.
        stubs.add_script("fswebcam", "eval last=\\${$#}\ncp \"" + png + "\" \"$last\"\n");
    }
    // Keeps only the nmcli calls whose argv reads "dev wifi connect ...". The recorded argv starts
    // after the program name. The size check guards the two indexes.
    std::vector<Argv> connects()
    {
        std::vector<Argv> out;
        for (auto& c : stubs.calls("nmcli"))
            if (c.size() > 2 && c[1] == "wifi" && c[2] == "connect")
                out.push_back(c);
        return out;
    }
    std::string snapshot() const { return root.path() + "/tmp/wifi_scan.jpg"; }
};

// The SSID has a space, and the password has an apostrophe, a dollar sign and a semicolon. Each
// must reach nmcli unchanged.
TEST_F(Qr, PayloadConnectsAndEndsTheStep)
{
    show(R"({"s":"Home net","p":"it's $ecret;"})");
    // A clock of 0 makes the scan prompt due. The pass then stamps the current time into it, which
    // the last line checks.
    int64_t clock = 0;
    EXPECT_TRUE(qr_provision_pass(&clock));
    EXPECT_EQ(stubs.calls("fswebcam"), (std::vector<Argv>{{"-r", "1280x720", "--no-banner", "-S", "2", "-q", snapshot()}}));
    EXPECT_EQ(connects(), (std::vector<Argv>{{"dev", "wifi", "connect", "Home net", "password", "it's $ecret;"}}));
    EXPECT_EQ(Recorder::get().prompt_list(),
              (std::vector<std::string>{"toScanQRCode.mp3", "scanSuccessful.mp3", "connectionSuccessful.mp3"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "正在尝试连接 WiFi: Home net ..."));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "WiFi 连接成功！"));
    // The snapshot is removed once it has been decoded.
    EXPECT_FALSE(testsupport::file_exists(snapshot()));
    EXPECT_EQ(s_downloads, 1);
    EXPECT_NE(clock, 0);
}

// Each value goes into real JSON built by cJSON, so quotes and the newline are escaped in the code
// and restored on decoding.
TEST_F(Qr, HostileValuesArriveAsOneArgument)
{
    const std::string marker = root.path() + "/X";
    const std::string hostile[] = {
        "$(touch " + marker + ")", "x; touch " + marker, "`touch " + marker + "`", "a'b\"c", "two  words",
        "-rf", "line\nbreak", "",
    };
    for (const std::string& v : hostile) {
        SCOPED_TRACE(v);
        // Empties the nmcli call log so connects() sees only this iteration's call.
        testsupport::write_file(stubs.dir() + "/.nmcli.calls", "");
        json_ptr p(cJSON_CreateObject());
        // Only the password is left empty for the empty case. The SSID falls back to "Open", so
        // the payload still names a network.
        cJSON_AddStringToObject(p.get(), "s", v.empty() ? "Open" : v.c_str());
        cJSON_AddStringToObject(p.get(), "p", v.c_str());
        // cJSON_PrintUnformatted allocates the text. It is freed only after show() has encoded it
        // into the PNG.
        char* text = cJSON_PrintUnformatted(p.get());
        show(text);
        cJSON_free(text);
        int64_t clock = 0;
        EXPECT_TRUE(qr_provision_pass(&clock));
        EXPECT_EQ(connects(), (std::vector<Argv>{{"dev", "wifi", "connect", v.empty() ? "Open" : v, "password", v}}));
    }
    // The marker would exist only if some value had been run by a shell.
    EXPECT_FALSE(testsupport::file_exists(marker));
}

TEST_F(Qr, CodesThatAreNotPayloadsAreIgnored)
{
    // The four texts are plain text, an object without "p", a numeric "p", and upper-case keys.
    // None is accepted, so key case matters for QR payloads.
    for (const char* text : {"just text", R"({"s":"Home"})", R"({"s":"Home","p":5})", R"({"S":"Home","P":"x"})"}) {
        SCOPED_TRACE(text);
        Recorder::get().clear();
        show(text);
        // Setting the clock to now in seconds keeps the periodic scan prompt from being due. Any
        // prompt heard would then come from the code itself.
        int64_t clock = get_current_time_millis() / 1000;  // no prompt due
        EXPECT_FALSE(qr_provision_pass(&clock));
        EXPECT_TRUE(connects().empty());
        EXPECT_TRUE(Recorder::get().prompt_list().empty());
    }
}

TEST_F(Qr, FailedConnectPlaysFailureAndGoesOn)
{
    // The connect_rc map makes "nmcli dev wifi connect Home ..." exit 4.
    nm_state({}, "", "", {}, {{"Home", 4}});
    show(R"({"s":"Home","p":"wrong"})");
    int64_t clock = 0;
    // A failed connect returns false, so the provisioning loop keeps scanning.
    EXPECT_FALSE(qr_provision_pass(&clock));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "WiFi 连接失败"));
    EXPECT_EQ(Recorder::get().prompt_list(),
              (std::vector<std::string>{"toScanQRCode.mp3", "scanSuccessful.mp3", "connectionFailed.mp3"}));
    // prompts at most once per 10 s of wall clock
    Recorder::get().clear();
    // The first pass stamped the clock, so the scan prompt is not due again within 10 s. The
    // success and failure prompts for the code itself still play.
    EXPECT_FALSE(qr_provision_pass(&clock));
    EXPECT_EQ(Recorder::get().prompt_list(), (std::vector<std::string>{"scanSuccessful.mp3", "connectionFailed.mp3"}));
}

TEST_F(Qr, CameraFailurePlaysNoCamera)
{
    // fswebcam exits 1, so no snapshot exists and zbarimg must never run.
    stubs.add("fswebcam", 1);
    int64_t clock = get_current_time_millis() / 1000;
    EXPECT_FALSE(qr_provision_pass(&clock));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "摄像头拍照失败 (fswebcam 返回 1)，请检查设备连接。"));
    EXPECT_EQ(Recorder::get().prompt_list(), (std::vector<std::string>{"noCameraDetected.mp3"}));
    EXPECT_TRUE(stubs.calls("zbarimg").empty());
}

// Offline at start, start-up waits in the QR loop: the terminal says so once,
// and the camera that cannot photograph once for all its passes.
TEST_F(Qr, OfflineStartAndCameraFailureAreSaidOnce)
{
    // The file counts ping runs across stub processes. The script's last test makes runs 1 to 5
    // fail and run 6 onward succeed, so the module starts offline, enters the QR loop, and leaves
    // it when a ping succeeds.
    const std::string count = root.path() + "/pings";
    stubs.add_script("ping", "n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count +
                                 "'\n[ $n -ge 6 ]\n");
    // The camera keeps failing on every pass. zbarimg, paplay and sudo succeed silently, and sudo
    // is recorded.
    stubs.add("fswebcam", 1);
    stubs.add("zbarimg");
    stubs.add("paplay");
    stubs.add("sudo");
    // Clears the once-only notices, so an earlier test cannot have used them up.
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    check_and_autoconfig_wifi();
    // Exactly two lines appear even though fswebcam runs at least twice. The camera failure is
    // printed once for all passes.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "无法连接互联网，进入扫码配网模式 (拍照方案)。 Start-up waits until a connectivity check succeeds or "
              "the camera reads a Wi-Fi QR code.\n"
              "摄像头拍照失败 (fswebcam 返回 1)，请检查设备连接。\n");
    EXPECT_GE(stubs.calls("fswebcam").size(), 2u);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "检测到网络已恢复，退出扫码模式。"));
    EXPECT_TRUE(stubs.calls("sudo").empty());
}

TEST_F(Qr, OnlineAtStartTakesNoPhotoButInstallsMissingTools)
{
    // ping succeeds, so the first check finds the device online and no photo is taken.
    stubs.add("ping", 0);
    stubs.add("sudo");
    stubs.add("fswebcam");
    // which reports paplay and ffplay as missing and defers to the real which for everything else.
    // Only pulseaudio-utils is then installed through sudo.
    stubs.add_script("which", "case \"$1\" in paplay|ffplay) exit 1;; esac\nexec /usr/bin/which \"$1\"\n");
    check_and_autoconfig_wifi();
    EXPECT_EQ(stubs.calls("sudo"), (std::vector<Argv>{{"apt-get", "update"}, {"apt-get", "install", "-y", "pulseaudio-utils"}}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "正在尝试自动安装依赖:  pulseaudio-utils (需要 sudo 权限)..."));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "网络连接正常，正在确定区域语言并检查音频资源..."));
    EXPECT_TRUE(stubs.calls("fswebcam").empty());
    EXPECT_TRUE(Recorder::get().prompt_list().empty());
    EXPECT_EQ(s_downloads, 1);
    // One ping of the single target, with count 1 and a 2-second timeout, settles the check.
    EXPECT_EQ(stubs.calls("ping"), (std::vector<Argv>{{"-c", "1", "-W", "2", "192.0.2.1"}}));
}

// Writes a device number into the root and re-initialises identity and topics, so the
// configuration probe sends that number.
class Internet : public Qr {
protected:
    void number(const std::string& n)
    {
        root.file("home/orangepi/car/master/Deviceld.txt", n + "\n");
        device_identity_reset_for_test();
        // The file carries a trailing newline, so the reader must accept a line ending.
        device_id_file_init();
        device_mqtt_topic_init();  // the probe sends the checked number
    }
};

TEST_F(Internet, EndpointsAnswering204CountAsOnline)
{
    HttpsServer https;
    HttpsServerOptions plain_opts;
    plain_opts.tls = false;
    HttpsServer plain(plain_opts);
    https.set_default({204, ""});
    plain.set_default({204, ""});
    // The first target fails through the ping stub and the second is a URL probed over HTTPS. One
    // success among the targets is enough.
    settings_mutable().connectivity_targets = {"192.0.2.1", https.base_url()};
    EXPECT_EQ(has_internet_connection(), 1);
    // URL targets are requested at /generate_204.
    EXPECT_EQ(https.requests().at(0).target, "/generate_204");
    settings_mutable().connectivity_targets = {plain.base_url()};
    EXPECT_EQ(has_internet_connection(), 1);
    // a portal answering 200 is not online for curl (wget's spider test
    // would take it, so wget is hidden here)
    stubs.add_script("which", "[ \"$1\" = wget ] && exit 1\nexec /usr/bin/which \"$1\"\n");
    https.set_default({200, "captive portal"});
    plain.set_default({200, "captive portal"});
    settings_mutable().connectivity_targets = {https.base_url(), plain.base_url()};
    // Both endpoints answer 200 and the configuration URL has no server, so nothing counts as
    // online.
    EXPECT_EQ(has_internet_connection(), 0);
}

TEST_F(Internet, WgetDecidesWhenCurlIsMissing)
{
    // With curl hidden, wget's answer alone decides: 204 is online and 404 is offline.
    stubs.add_script("which", "[ \"$1\" = curl ] && exit 1\nexec /usr/bin/which \"$1\"\n");
    HttpsServer https;
    https.set_default({204, ""});
    settings_mutable().connectivity_targets = {https.base_url()};
    EXPECT_EQ(has_internet_connection(), 1);
    https.set_default({404, ""});
    EXPECT_EQ(has_internet_connection(), 0);
}

TEST_F(Internet, ConfigurationProbeReadsTheWholeAnswer)
{
    HttpsServer config;
    settings_mutable().config_base_url = config.base_url();
    // The space, &, ?, = and % must be percent-encoded in the query. For example, "AB0202 &?=%042"
    // becomes "AB0202%20%26%3F%3D%25042".
    number("AB0202 &?=%042");
    std::string brokers;
    // Ten broker names of roughly 100 bytes each push the answer past 1023 bytes. The ASSERT below
    // makes sure of that, so a probe reading only a first chunk would see truncated JSON.
    for (int i = 0; i < 10; i++)
        brokers += std::string(i ? "," : "") + "\"broker" + std::to_string(i) + ".mqtt.example.com." +
                   std::string(80, 'x') + "\"";
    std::string long_answer = R"({"code":200,"msg":"ok","data":{"mqtt":[)" + brokers + R"(],"video":"https://v/"}})";
    ASSERT_GT(long_answer.size(), 1023u);
    config.push({200, long_answer});
    EXPECT_EQ(has_internet_connection(), 1);
    EXPECT_EQ(config.requests().at(0).target, "/device/getConfig?deviceNo=AB0202%20%26%3F%3D%25042");
    // A JSON answer whose data is null, or an answer that is not JSON, counts as offline. An
    // object data, even an empty one, counts as online.
    config.push({200, R"({"code":200,"data":null})"});
    EXPECT_EQ(has_internet_connection(), 0);
    config.push({200, "not json"});
    EXPECT_EQ(has_internet_connection(), 0);
}

// The probe sends the number as the topics carry it: one that is no device
// number goes as the placeholder, as every request to the service sends it.
TEST_F(Internet, ProbeSendsTheCheckedNumber)
{
    HttpsServer config;
    config.set_default({200, R"({"code":200,"data":{}})"});
    settings_mutable().config_base_url = config.base_url();
    // The slash makes this no device number, so the probe sends the fourteen-zero placeholder
    // instead.
    number("AB0202/2345678");
    EXPECT_EQ(has_internet_connection(), 1);
    ASSERT_EQ(config.request_count(), 1u);
    EXPECT_EQ(config.requests().at(0).target, "/device/getConfig?deviceNo=00000000000000");
}

// The server's certificate comes from another CA. The TLS handshake fails before any HTTP request
// is read, so the request count stays 0.
TEST_F(Internet, UntrustedProbeServerIsOffline)
{
    HttpsServerOptions o;
    o.cert_file = testsupport::test_ca().other_cert;
    o.key_file = testsupport::test_ca().other_key;
    HttpsServer config(o);
    config.set_default({200, R"({"data":{}})"});
    settings_mutable().config_base_url = config.base_url();
    number("AB020200000001");
    EXPECT_EQ(has_internet_connection(), 0);
    EXPECT_EQ(config.request_count(), 0u);
}

}  // namespace
