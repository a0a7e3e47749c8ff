#include "core/settings.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <variant>

#include "core/json_ptr.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/i2c_sim.h"

namespace {

settings_t s_settings = settings_builtin();

// One row per key. A wrong type in the file is reported like a malformed
// file, so a typo cannot silently fall back to a built-in credential.
using field_t = std::variant<std::string settings_t::*, double settings_t::*, int settings_t::*,
                             bool settings_t::*, std::vector<std::string> settings_t::*,
                             std::vector<double> settings_t::*>;
struct key_row_t {
    const char* key;
    field_t field;
};

const key_row_t s_keys[] = {
    {"root", &settings_t::root},
    {"gpio_backend", &settings_t::gpio_backend},
    {"gpio_trace", &settings_t::gpio_trace},
    {"startup_wait_scale", &settings_t::startup_wait_scale},
    // device control
    {"i2c_backend", &settings_t::i2c_backend},
    {"i2c_device", &settings_t::i2c_device},
    {"i2c_sim_volts", &settings_t::i2c_sim_volts},
    // cloud messaging
    {"mqtt_port", &settings_t::mqtt_port},
    {"mqtt_credential", &settings_t::mqtt_credential},
    {"config_base_url", &settings_t::config_base_url},
    {"default_broker", &settings_t::default_broker},
    {"default_stream_url", &settings_t::default_stream_url},
    {"device_param_url", &settings_t::device_param_url},
    {"ca_file", &settings_t::ca_file},
    {"ipc_socket_mode", &settings_t::ipc_socket_mode},
    {"ipc_allowed_users", &settings_t::ipc_allowed_users},
    // video
    {"signaling_url", &settings_t::signaling_url},
    {"signaling_origin_host", &settings_t::signaling_origin_host},
    {"camera_device", &settings_t::camera_device},
    {"microphone_device", &settings_t::microphone_device},
    // native sender
    {"ice_stun_host", &settings_t::ice_stun_host},
    {"ice_turn_host", &settings_t::ice_turn_host},
    {"ice_public_stun_host", &settings_t::ice_public_stun_host},
    {"ice_turn_user", &settings_t::ice_turn_user},
    {"ice_turn_password", &settings_t::ice_turn_password},
    {"ice_local_addresses", &settings_t::ice_local_addresses},
    // native sender frame trace
    {"video_trace", &settings_t::video_trace},
    // GStreamer sender
    {"ice_public_stun_host2", &settings_t::ice_public_stun_host2},
    // video: runtime packages, browser page, separate video program
    {"push_packages", &settings_t::push_packages},
    {"browser_packages", &settings_t::browser_packages},
    {"browser_command", &settings_t::browser_command},
    {"browser_process_text", &settings_t::browser_process_text},
    {"browser_window_class", &settings_t::browser_window_class},
    {"desktop_user", &settings_t::desktop_user},
    {"desktop_home", &settings_t::desktop_home},
    {"kavel_dir", &settings_t::kavel_dir},
    {"kavel_archive_password", &settings_t::kavel_archive_password},
    // audio
    {"prompt_dir", &settings_t::prompt_dir},
    {"prompt_base_url", &settings_t::prompt_base_url},
    {"pulse_profile_file", &settings_t::pulse_profile_file},
    {"tts_base_url", &settings_t::tts_base_url},
    {"tts_app_id", &settings_t::tts_app_id},
    {"tts_token", &settings_t::tts_token},
    // network set-up and upkeep
    {"wifi_default_ssid", &settings_t::wifi_default_ssid},
    {"wifi_default_password", &settings_t::wifi_default_password},
    {"connectivity_targets", &settings_t::connectivity_targets},
    {"agent_port", &settings_t::agent_port},
    {"log_port", &settings_t::log_port},
    {"log_fetch_password", &settings_t::log_fetch_password},
    {"vpn_installer_url", &settings_t::vpn_installer_url},
    // token verification
    {"verify_key", &settings_t::verify_key},
};

// A name that su, sudo and apt-get cannot take for an option or a second word.
bool plain_name(const std::string& v)
{
    if (v.empty() || v[0] == '-')
        return false;
    for (unsigned char c : v)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

const char* check_video_keys(const settings_t& s)
{
    for (const std::string& p : s.push_packages)
        if (!plain_name(p))
            return "\"push_packages\" entries must be package names (name or name=version)";
    for (const std::string& p : s.browser_packages)
        if (!plain_name(p))
            return "\"browser_packages\" entries must be package names (name or name=version)";
    if (!plain_name(s.desktop_user))
        return "\"desktop_user\" must be a user name";
    if (s.browser_command.empty() || s.browser_process_text.empty() || s.browser_window_class.empty())
        return "\"browser_command\", \"browser_process_text\" and \"browser_window_class\" must not be empty";
    if (s.desktop_home.empty() || s.desktop_home[0] != '/')
        return "\"desktop_home\" must be an absolute path";
    if (!s.kavel_dir.empty() && s.kavel_dir[0] != '/')
        return "\"kavel_dir\" must be an absolute path";
    // A name or a typo would gather nothing and the stream would never connect.
    for (const std::string& a : s.ice_local_addresses) {
        unsigned char buf[sizeof(in6_addr)];
        if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
            return "\"ice_local_addresses\" entries must be IP addresses";
    }
    return nullptr;
}

// The audio services speak HTTPS only; the folders are absolute paths.
const char* check_audio_keys(const settings_t& s)
{
    if (s.prompt_dir.empty() || s.prompt_dir[0] != '/')
        return "\"prompt_dir\" must be an absolute path";
    if (s.pulse_profile_file.empty() || s.pulse_profile_file[0] != '/')
        return "\"pulse_profile_file\" must be an absolute path";
    if (s.prompt_base_url.rfind("https://", 0) != 0 || s.prompt_base_url.back() != '/')
        return "\"prompt_base_url\" must begin with https:// and end with /";
    if (s.tts_base_url.rfind("https://", 0) != 0)
        return "\"tts_base_url\" must begin with https://";
    return nullptr;
}

const char* check_network_keys(const settings_t& s)
{
    if (s.agent_port < 1 || s.agent_port > 65535 || s.log_port < 1 || s.log_port > 65535)
        return "\"agent_port\" and \"log_port\" must be port numbers";
    if (s.wifi_default_ssid.empty() || s.wifi_default_ssid.size() > 63)
        return "\"wifi_default_ssid\" must be 1 to 63 characters";
    // an entry that ping or curl could take for an option
    for (const std::string& t : s.connectivity_targets)
        if (!plain_name(t))
            return "\"connectivity_targets\" entries must be host names, addresses or http(s):// hosts";
    if (s.vpn_installer_url.rfind("https://", 0) != 0)
        return "\"vpn_installer_url\" must begin with https://";
    return nullptr;
}

// -1 unless the text is 1 to 4 octal digits of at most 0777.
long parse_mode(const std::string& text)
{
    if (text.empty() || text.size() > 4)
        return -1;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return -1;
        v = v * 8 + (c - '0');
    }
    return v <= 0777 ? v : -1;
}

bool read_value(const cJSON* item, const key_row_t& row, settings_t* out, std::string* error)
{
    auto bad = [&](const char* want) {
        *error = std::string("\"") + row.key + "\" must be " + want;
        return false;
    };
    if (auto p = std::get_if<std::string settings_t::*>(&row.field)) {
        if (!cJSON_IsString(item))
            return bad("a string");
        out->**p = item->valuestring;
    } else if (auto p = std::get_if<double settings_t::*>(&row.field)) {
        if (!cJSON_IsNumber(item))
            return bad("a number");
        out->**p = item->valuedouble;
    } else if (auto p = std::get_if<int settings_t::*>(&row.field)) {
        // cJSON saturates and truncates valueint: 1883.5 or 1e12 must not pass
        if (!cJSON_IsNumber(item) || item->valuedouble != static_cast<double>(item->valueint))
            return bad("a whole number");
        out->**p = item->valueint;
    } else if (auto p = std::get_if<bool settings_t::*>(&row.field)) {
        if (!cJSON_IsBool(item))
            return bad("true or false");
        out->**p = cJSON_IsTrue(item);
    } else if (auto p = std::get_if<std::vector<std::string> settings_t::*>(&row.field)) {
        if (!cJSON_IsArray(item))
            return bad("a list of strings");
        std::vector<std::string> v;
        const cJSON* e;
        cJSON_ArrayForEach(e, item) {
            if (!cJSON_IsString(e))
                return bad("a list of strings");
            v.emplace_back(e->valuestring);
        }
        out->**p = std::move(v);
    } else if (auto p = std::get_if<std::vector<double> settings_t::*>(&row.field)) {
        if (!cJSON_IsArray(item))
            return bad("a list of numbers");
        std::vector<double> v;
        const cJSON* e;
        cJSON_ArrayForEach(e, item) {
            if (!cJSON_IsNumber(e))
                return bad("a list of numbers");
            v.push_back(e->valuedouble);
        }
        out->**p = std::move(v);
    }
    return true;
}

}  // namespace

settings_t settings_builtin()
{
    settings_t s;
    s.gpio_backend = gpio::board_backend_built() ? "board" : "sim";
    s.i2c_backend = s.gpio_backend;
    return s;
}

const settings_t& settings() { return s_settings; }

unsigned settings_ipc_socket_mode(const settings_t& s)
{
    long v = parse_mode(s.ipc_socket_mode);
    return v < 0 ? 0660u : static_cast<unsigned>(v);
}
settings_t& settings_mutable() { return s_settings; }

std::string settings_kavel_dir(const settings_t& s)
{
    if (!s.kavel_dir.empty())
        return s.kavel_dir;
    std::string home = s.desktop_home;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return (home == "/" ? "" : home) + "/kavel";
}

bool settings_parse(const std::string& text, settings_t* out, std::string* error)
{
    settings_t s = settings_builtin();
    json_ptr doc(cJSON_Parse(text.c_str()));
    if (!doc || !cJSON_IsObject(doc.get())) {
        *error = "not a JSON object";
        return false;
    }
    for (const key_row_t& row : s_keys) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc.get(), row.key);
        if (!item || cJSON_IsNull(item))
            continue;
        if (!read_value(item, row, &s, error))
            return false;
    }
    if (s.gpio_backend != "board" && s.gpio_backend != "sim") {
        *error = "\"gpio_backend\" must be \"board\" or \"sim\"";
        return false;
    }
    if (s.i2c_backend != "board" && s.i2c_backend != "sim") {
        *error = "\"i2c_backend\" must be \"board\" or \"sim\"";
        return false;
    }
    if (s.i2c_device.empty() || s.i2c_device[0] != '/') {
        *error = "\"i2c_device\" must be an absolute path";
        return false;
    }
    if (s.i2c_sim_volts.size() > 4) {
        *error = "\"i2c_sim_volts\" holds at most four channels";
        return false;
    }
    if (!(s.startup_wait_scale >= 0.0)) {
        *error = "\"startup_wait_scale\" must not be negative";
        return false;
    }
    if (s.signaling_url.rfind("wss://", 0) != 0 && s.signaling_url.rfind("ws://", 0) != 0) {
        *error = "\"signaling_url\" must begin with wss:// or ws://";
        return false;
    }
    if (s.mqtt_port < 1 || s.mqtt_port > 65535) {
        *error = "\"mqtt_port\" must be a port number";
        return false;
    }
    if (parse_mode(s.ipc_socket_mode) < 0) {
        *error = "\"ipc_socket_mode\" must be an octal mode such as \"0660\"";
        return false;
    }
    if (const char* bad = check_network_keys(s)) {
        *error = bad;
        return false;
    }
    if (const char* bad = check_video_keys(s)) {
        *error = bad;
        return false;
    }
    if (const char* bad = check_audio_keys(s)) {
        *error = bad;
        return false;
    }
    *out = std::move(s);
    return true;
}

void settings_apply(const settings_t& s)
{
    fileroot_set(s.root);
    gpio::select_backend(s.gpio_backend == "board" ? gpio::Backend::Board : gpio::Backend::Sim);
    gpio::set_trace_file(s.gpio_trace);
    i2c::select_backend(s.i2c_backend == "board" ? i2c::Backend::Linux : i2c::Backend::Sim);
    for (int ch = 0; ch < 4; ch++)
        i2c_sim::set_channel_volts(ch, ch < static_cast<int>(s.i2c_sim_volts.size()) ? s.i2c_sim_volts[ch] : 0.0);
}

namespace {

// The settings file lies in the install folder, which the desktop user
// owns: read without following a link, and a FIFO there is refused rather
// than waited on. False when there is no file to read (built-in settings).
bool read_settings_file(const std::string& path, std::string* text)
{
    std::string dir, name;
    split_path(path, &dir, &name);
    folder_open_t folder;
    int dirfd = AT_FDCWD;
    if (!path.empty() && path[0] == '/') {
        folder = open_folder(dir);
        dirfd = folder.fd.get();
    } else {
        name = path;
    }
    folder_open_t f;
    if (dirfd != -1)
        f = open_in_folder(dirfd, name.c_str(), O_RDONLY);
    else
        f.refusal = folder.refusal;
    if (!f) {
        if (f.refusal == refusal_t::link || f.refusal == refusal_t::not_regular)
            mylog_defer_warn("settings file " + log_text(path) + " is " + refusal_text(f.refusal) +
                             ", not read; using built-in settings");
        return false;
    }
    // a settings file is a few kilobytes: anything past 1 MB is not one
    constexpr size_t kMax = 1 << 20;
    char buf[8192];
    for (;;) {
        ssize_t n = read(f.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text->append(buf, static_cast<size_t>(n));
        if (text->size() > kMax)
            break;
    }
    return true;
}

}  // namespace

int settings_load(const std::string& path_in)
{
    std::string path = path_in;
    if (path.empty()) {
        const char* env = std::getenv("VEHICLE_SETTINGS");
        path = env && *env ? env : kDefaultSettingsPath;
    }
    int rc = 0;
    settings_t s = settings_builtin();
    std::string text;
    if (read_settings_file(path, &text)) {
        std::string error;
        if (!settings_parse(text, &s, &error)) {
            mylog_defer_warn("settings file " + path + " is malformed (" + error +
                             "); using built-in settings");
            s = settings_builtin();
            rc = -1;
        }
    } else {
        mylog_defer_warn("settings file " + path + " not found; built-in values used");
    }
    s_settings = std::move(s);
    settings_apply(s_settings);
    return rc;
}
