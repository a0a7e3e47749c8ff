/*
 * Keeps an offline device in a camera-based Wi-Fi provisioning loop until a connectivity check
 * passes. check_and_autoconfig_wifi installs missing tools, then calls has_internet_connection;
 * while offline it repeats qr_provision_pass, which prompts, takes a photo with fswebcam, decodes
 * it with zbarimg and tries nmcli with each decoded {"s","p"} payload. Every external program runs
 * with a time-out, so a hung tool ends its step and the loop goes on. Both ways qr_provision_pass
 * ends the loop run online_tail, play the success prompt and delete the snapshot.
 */
#include "network/qr_provision.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/percent_encode.h"
#include "core/device_id.h"
#include "core/json_ptr.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "network/network_links.h"
#include "network/wifi_manager.h"
#include "platform/command.h"
#include "platform/fileroot.h"

namespace {

constexpr int kCheckTimeoutMs = 10000;

// An exit status of 0 from `which` means the tool is on the PATH; a failure to start (-1) counts
// as absent.
bool tool_present(const char* name) { return network_run_quiet({"which", name}, kCheckTimeoutMs) == 0; }

bool is_http_target(const std::string& t) { return t.rfind("https://", 0) == 0 || t.rfind("http://", 0) == 0; }

// With an option such as "--ca-certificate=" the path is joined into one argument (wget style);
// with null it becomes two, "--cacert" and the path (curl style). Nothing is added when no CA file
// is set.
void add_ca(std::vector<std::string>* argv, const char* option_with_eq)
{
    const std::string& ca = settings().ca_file;
    if (ca.empty())
        return;
    if (option_with_eq) {
        argv->push_back(std::string(option_with_eq) + ca);
    } else {
        argv->push_back("--cacert");
        argv->push_back(ca);
    }
}

// -o discards the body and -w prints only the status code, so the output is exactly "204" on
// success; -L follows redirects, so a redirect that ends in 204 also counts.
bool curl_204(const std::string& base)
{
    std::vector<std::string> argv = {"curl", "-sL", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}"};
    add_ca(&argv, nullptr);
    argv.push_back(base + "/generate_204");
    command_options_t o;
    o.capture_output = true;
    o.timeout_ms = kCheckTimeoutMs;
    o.max_output = 64;
    return run_command(argv, o).output == "204";
}

bool probe_device_config()
{
    // the checked number (the placeholder for one that is no device number),
    // as every request to the service sends it
    const char* id = mqtt_topic_pure_number();
    if (!id || !*id)
        return false;
    // At most 63 bytes, cut at the first CR or LF so no line break reaches the URL; an id that
    // starts with a newline becomes empty and the probe fails.
    std::string no(id, strnlen(id, 63));
    no = no.substr(0, no.find_first_of("\r\n"));
    if (no.empty() || !tool_present("curl"))
        return false;
    std::vector<std::string> argv = {"curl", "-sL", "--max-time", "3"};
    add_ca(&argv, nullptr);
    argv.push_back(internet_probe_url(no));
    command_options_t o;
    o.capture_output = true;
    o.timeout_ms = kCheckTimeoutMs;
    o.max_output = 1 << 20;  // the whole answer: ten brokers do not fit in 1 KB
    command_result_t r = run_command(argv, o);
    // A curl failure leaves empty output, which does not parse; any object whose "data" member is
    // present and not null counts as online.
    json_ptr doc(cJSON_ParseWithLength(r.output.data(), r.output.size()));
    if (!doc || !cJSON_IsObject(doc.get()))
        return false;
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(doc.get(), "data");
    return data && !cJSON_IsNull(data);
}

// Runs on every way online: a failed region-language fetch only logs the saved language, and the
// audio download still runs.
void online_tail()
{
    if (device_fetch_region_language() != 0)
    {
        auto lang = network_audio_ops().audio_current_language;
        my_zlog_warn("拉取区域语言失败，使用本地已保存语言: %s", lang ? lang() : "");
    }
    if (auto fn = network_audio_ops().download_audio_files)
        fn();
}

void delete_snapshot() { unlink(root_path(kQrSnapshotFile).c_str()); }

// Example: "a\r\nb\n" gives "a" and "b". A CR before the LF is stripped, the trailing newline adds
// no empty line, and a line over 1023 bytes is truncated with the rest of it skipped.
std::vector<std::string> output_lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, std::min<size_t>(nl - pos, 1023));
        size_t cut = line.find_first_of("\r\n");
        if (cut != std::string::npos)
            line.resize(cut);
        out.push_back(std::move(line));
        pos = nl + 1;
    }
    return out;
}

}  // namespace

// Only the number is percent-encoded, so it stays one parameter value; the base URL from settings
// is used as given.
std::string internet_probe_url(const std::string& device_no)
{
    return settings().config_base_url + "/device/getConfig?deviceNo=" + percent_encode(device_no);
}

// Cheapest first, returning 1 on the first success: ping each non-HTTP target, then curl, then
// wget on HTTPS targets only, then the configuration probe. With an empty target list only the
// probe is left.
int has_internet_connection(void)
{
    const std::vector<std::string>& targets = settings().connectivity_targets;
    for (const std::string& t : targets)
        if (!is_http_target(t) && network_run_quiet({"ping", "-c", "1", "-W", "2", t}, kCheckTimeoutMs) == 0)
            return 1;
    if (tool_present("curl")) {
        // Two passes: every https target is tried before any http one, whatever the list order.
        for (const char* scheme : {"https://", "http://"})
            for (const std::string& t : targets)
                if (t.rfind(scheme, 0) == 0 && curl_204(t))
                    return 1;
    }
    if (tool_present("wget")) {
        for (const std::string& t : targets) {
            if (t.rfind("https://", 0) != 0)
                continue;
            std::vector<std::string> argv = {"wget", "-q", "--timeout=3", "--spider"};
            add_ca(&argv, "--ca-certificate=");
            argv.push_back(t + "/generate_204");
            if (network_run_quiet(argv, kCheckTimeoutMs) == 0)
                return 1;
        }
    }
    // As a last resort, a usable answer from the configuration service also counts as online.
    return probe_device_config() ? 1 : 0;
}

// Both "s" and "p" must be JSON strings; empty values pass, and other members are ignored.
bool qr_parse_payload(const std::string& line, std::string* ssid, std::string* password)
{
    if (line.empty())
        return false;
    json_ptr doc(cJSON_ParseWithLength(line.data(), line.size()));
    if (!doc || !cJSON_IsObject(doc.get()))
        return false;
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(doc.get(), "s");
    const cJSON* p = cJSON_GetObjectItemCaseSensitive(doc.get(), "p");
    if (!cJSON_IsString(s) || !cJSON_IsString(p))
        return false;
    *ssid = s->valuestring;
    *password = p->valuestring;
    return true;
}

bool qr_provision_pass(int64_t* prompt_clock)
{
    // Checked first, so a network restored some other way ends the loop without a QR code.
    if (has_internet_connection()) {
        my_zlog_info("检测到网络已恢复，退出扫码模式。");
        online_tail();
        network_play_prompt("connectionSuccessful.mp3");
        delete_snapshot();
        return true;
    }
    // In seconds: the prompt plays at most once every 10 s, and with the clock starting at 0 the
    // first pass always qualifies. The second check skips the prompt if the network came up in
    // between.
    int64_t now = get_current_time_millis() / 1000;
    if (now - *prompt_clock >= 10) {
        *prompt_clock = now;
        if (!has_internet_connection())
            network_play_prompt("toScanQRCode.mp3");
    }
    const std::string snapshot = root_path(kQrSnapshotFile);
    int st = network_run_quiet({"fswebcam", "-r", "1280x720", "--no-banner", "-S", "2", "-q", snapshot}, 60000);
    // A non-zero status, or -1 when fswebcam cannot start, is a camera failure: it is reported,
    // and the pass waits 10 s before returning.
    if (st != 0) {
        my_zlog_error("摄像头拍照失败 (fswebcam 返回 %d)，请检查设备连接。", st);
        notice_failure("snapshot camera", "摄像头拍照失败 (fswebcam 返回 " + std::to_string(st) + ")，请检查设备连接。");
        network_play_prompt("noCameraDetected.mp3");
        delay_startup_ms(10000);
        return false;
    }
    notice_cleared("snapshot camera");
    command_options_t o;
    o.capture_output = true;
    o.timeout_ms = 60000;
    o.max_output = 64 * 1024;
    command_result_t r = run_command({"zbarimg", "--raw", "-q", snapshot}, o);
    // Only a failure to start zbarimg is an error; any exit status falls through to line parsing.
    if (r.status < 0) {
        my_zlog_error("无法执行 zbarimg！");
        delay_startup_ms(2000);
        return false;
    }
    // Each valid payload is tried in turn until one connects; a failed attempt plays the failure
    // prompt and goes on to the next line.
    for (const std::string& line : output_lines(r.output)) {
        std::string ssid, password;
        if (!qr_parse_payload(line, &ssid, &password))
            continue;
        network_play_prompt("scanSuccessful.mp3");
        my_zlog_info("正在尝试连接 WiFi: %s ...", ssid.c_str());
        int rc;
        {
            // Serialises this connect, which may take up to 120 s, with other Wi-Fi changes made
            // under the same mutex.
            std::lock_guard<std::recursive_mutex> lock(wifi_change_mutex());
            rc = network_run_quiet({"nmcli", "dev", "wifi", "connect", ssid, "password", password}, 120000);
        }
        if (rc == 0) {
            my_zlog_info("WiFi 连接成功！");
            online_tail();
            network_play_prompt("connectionSuccessful.mp3");
            delete_snapshot();
            return true;
        }
        my_zlog_warn("WiFi 连接失败");
        network_play_prompt("connectionFailed.mp3");
    }
    delay_startup_ms(500);
    return false;
}

void check_and_autoconfig_wifi(void)
{
    if (auto fn = network_audio_ops().audio_init_offline_language)
        fn();
    std::vector<std::string> install;
    if (!tool_present("fswebcam")) {
        my_zlog_warn("未检测到 fswebcam，准备安装...");
        install.push_back("fswebcam");
    }
    if (!tool_present("zbarimg")) {
        my_zlog_warn("未检测到 zbar-tools，准备安装...");
        install.push_back("zbar-tools");
    }
    // Either player is enough; pulseaudio-utils is installed only when both are missing.
    if (!tool_present("paplay") && !tool_present("ffplay")) {
        my_zlog_warn("未检测到 paplay 或 ffplay，准备安装 pulseaudio-utils...");
        install.push_back("pulseaudio-utils");
    }
    if (!install.empty()) {
        std::string list;
        for (const std::string& p : install)
            list += " " + p;
        my_zlog_info("正在尝试自动安装依赖: %s (需要 sudo 权限)...", list.c_str());
        std::vector<std::string> argv = {"sudo", "apt-get", "install", "-y"};
        argv.insert(argv.end(), install.begin(), install.end());
        // The install runs only after apt-get update succeeds; either failure only logs, and the
        // step goes on without the tools.
        if (run_status({"sudo", "apt-get", "update"}) == 0 && run_status(argv) == 0)
            my_zlog_info("依赖安装成功！");
        else
            my_zlog_error("依赖安装失败，自动配网功能可能无法正常使用。");
    }
    if (has_internet_connection()) {
        my_zlog_info("网络连接正常，正在确定区域语言并检查音频资源...");
        online_tail();
        return;
    }
    my_zlog_warn("无法连接互联网，进入扫码配网模式 (拍照方案)。");
    my_zlog_warn("进入扫码循环，将每隔几秒提示一次...");
    // start-up (and so the broker) waits here for as long as it takes
    notice_failure("network", "无法连接互联网，进入扫码配网模式 (拍照方案)。 Start-up waits until a connectivity "
                              "check succeeds or the camera reads a Wi-Fi QR code.");
    int64_t prompt_clock = 0;
    // Each pass waits on its own (500 ms to 10 s), so this empty loop does not spin.
    while (!qr_provision_pass(&prompt_clock)) {
    }
    notice_cleared("network");
}
