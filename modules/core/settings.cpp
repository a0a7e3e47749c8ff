#include "core/settings.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    {"mqtt_backoff_scale", &settings_t::mqtt_backoff_scale},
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

// The first "\u0000" escape inside a string of a JSON text that parsed,
// or null ("\\u0000" is a backslash and the text "u0000").
const char* escaped_nul(const std::string& text)
{
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            if (text.compare(i + 1, 5, "u0000") == 0)
                return text.c_str() + i;
            i++;  // the escaped character
        }
    }
    return nullptr;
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
    if (text.find('\0') != std::string::npos) {
        *error = "not JSON (a NUL byte)";
        return false;
    }
    const char* end = nullptr;
    json_ptr doc(cJSON_ParseWithOpts(text.c_str(), &end, true));
    if (!doc) {
        // the line where parsing stopped, for a truncated or mistyped file
        const size_t at = end && end >= text.c_str() ? static_cast<size_t>(end - text.c_str()) : text.size();
        const long line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(std::min(at, text.size())), '\n');
        *error = "not JSON (at line " + std::to_string(line) + ")";
        return false;
    }
    if (!cJSON_IsObject(doc.get())) {
        *error = "not a JSON object";
        return false;
    }
    // cJSON ends a string at an escaped NUL, so "/tmp/x\u0000y" would read
    // as "/tmp/x": refused like a NUL byte
    if (const char* nul = escaped_nul(text)) {
        const long line = 1 + std::count(text.c_str(), nul, '\n');
        *error = "a string holds a NUL (\\u0000) at line " + std::to_string(line);
        return false;
    }
    // Every key is one of ours, once: a misspelt "root" or credential would
    // otherwise leave the built-in value (the board's real paths and
    // secrets) in place without a word.
    std::vector<bool> seen(std::size(s_keys), false);
    const cJSON* item;
    cJSON_ArrayForEach(item, doc.get()) {
        const std::string key = item->string ? item->string : "";
        size_t i = 0;
        while (i < std::size(s_keys) && key != s_keys[i].key)
            i++;
        if (i == std::size(s_keys)) {
            *error = "unknown key \"" + log_text(key, 64) + "\"";
            return false;
        }
        if (seen[i]) {
            *error = "\"" + key + "\" appears twice";
            return false;
        }
        seen[i] = true;
        if (!read_value(item, s_keys[i], &s, error))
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
    // it shortens the fixed waits (1 keeps them); a larger factor would
    // only stretch them, to days or past what a wait can hold
    if (!(s.startup_wait_scale >= 0.0 && s.startup_wait_scale <= 1.0)) {
        *error = "\"startup_wait_scale\" must be from 0 to 1";
        return false;
    }
    if (!(s.mqtt_backoff_scale >= 0.0 && s.mqtt_backoff_scale <= 1.0)) {
        *error = "\"mqtt_backoff_scale\" must be from 0 to 1";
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

// A settings file is a few kilobytes; a longer one is not one.
constexpr size_t kMaxSettingsBytes = 1 << 20;

std::string owner_text(uid_t uid)
{
    std::string out = "user " + std::to_string(uid);
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        out += " (" + log_text(found->pw_name, 64) + ")";
    return out;
}

// Root's or ours: nobody else may have put it there or change it.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Why a folder on the way to the file is not root's (or ours) alone; ""
// when it is. A sticky folder above it (/tmp) lets no other user move or
// replace what we made in it, so it may be writable by all; the file's own
// folder may not.
std::string unsafe_folder(const struct stat& st, const std::string& shown, bool holds_file)
{
    if (!trusted_owner(st.st_uid))
        return "its folder " + shown + " belongs to " + owner_text(st.st_uid);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (holds_file || !sticky))
        return "its folder " + shown + ((st.st_mode & S_IWOTH) ? " is writable by others" : " is writable by its group");
    return "";
}

enum class file_read_t { read, missing, refused };

// Reads the settings file the way a root process must read a file that
// names what it writes and runs: every folder on the way and the file
// itself root's (or the process user's) and writable by nobody else, the
// file opened without following a link and checked on its descriptor.
file_read_t read_settings_file(const std::string& path_in, std::string* text, std::string* reason)
{
    std::string path = path_in;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            *reason = std::string("the working folder is unknown (") + strerror(errno) + ")";
            return file_read_t::refused;
        }
        path = std::string(cwd) + "/" + path;
    }
    std::string dir, name;
    split_path(path, &dir, &name);
    if (name.empty() || name == "." || name == "..") {
        *reason = "not a file name";
        return file_read_t::refused;
    }
    std::vector<std::string> parts;
    for (size_t pos = 1; pos <= dir.size();) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos)
            end = dir.size();
        std::string part = dir.substr(pos, end - pos);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        pos = end + 1;
    }
    unique_fd cur(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) {
        *reason = std::string("the folder / cannot be opened (") + strerror(errno) + ")";
        return file_read_t::refused;
    }
    std::string shown = "/";
    for (size_t i = 0;; i++) {
        struct stat st;
        if (fstat(cur.get(), &st) != 0) {
            *reason = "its folder " + log_text(shown) + " cannot be read (" + strerror(errno) + ")";
            return file_read_t::refused;
        }
        const bool holds_file = i == parts.size();
        std::string why = unsafe_folder(st, log_text(shown), holds_file);
        if (!why.empty()) {
            *reason = why;
            return file_read_t::refused;
        }
        if (holds_file)
            break;
        shown = (i == 0 ? "" : shown) + "/" + parts[i];
        folder_open_t next = open_subfolder(cur.get(), parts[i].c_str());
        if (!next) {
            if (next.refusal == refusal_t::missing)
                return file_read_t::missing;
            *reason = "its folder " + log_text(shown) + " is " +
                      (next.refusal == refusal_t::link          ? std::string("a link")
                       : next.refusal == refusal_t::not_regular ? std::string("not a folder")
                                                                : std::string("not opened (") + strerror(next.error) + ")");
            return file_read_t::refused;
        }
        cur = std::move(next.fd);
    }
    folder_open_t f = open_in_folder(cur.get(), name.c_str(), O_RDONLY);
    if (!f) {
        if (f.refusal == refusal_t::missing)
            return file_read_t::missing;
        *reason = f.refusal == refusal_t::failed ? std::string("not opened (") + strerror(f.error) + ")"
                                                 : std::string(refusal_text(f.refusal));
        return file_read_t::refused;
    }
    struct stat st;
    if (fstat(f.fd.get(), &st) != 0) {
        *reason = std::string("not read (") + strerror(errno) + ")";
        return file_read_t::refused;
    }
    if (!trusted_owner(st.st_uid)) {
        *reason = "owned by " + owner_text(st.st_uid) + ", not by root or the controller's user";
        return file_read_t::refused;
    }
    if (st.st_mode & S_IWOTH) {
        *reason = "writable by others";
        return file_read_t::refused;
    }
    if (st.st_mode & S_IWGRP) {
        *reason = "writable by its group";
        return file_read_t::refused;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(f.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = std::string("not read (") + strerror(errno) + ")";
            return file_read_t::refused;
        }
        if (n == 0)
            break;
        text->append(buf, static_cast<size_t>(n));
        if (text->size() > kMaxSettingsBytes) {
            *reason = "larger than " + std::to_string(kMaxSettingsBytes / 1024) + " KiB";
            return file_read_t::refused;
        }
    }
    return file_read_t::read;
}

}  // namespace

namespace {

std::string s_default_path = kDefaultSettingsPath;

}  // namespace

const char* settings_path()
{
    const char* env = std::getenv("VEHICLE_SETTINGS");
    return env && *env ? env : s_default_path.c_str();
}

void settings_set_default_path_for_test(const std::string& path)
{
    s_default_path = path.empty() ? kDefaultSettingsPath : path;
}

int settings_load(const std::string& path_in)
{
    const std::string path = path_in.empty() ? settings_path() : path_in;
    std::string text, reason;
    switch (read_settings_file(path, &text, &reason)) {
    case file_read_t::missing:
        // A file that was named and is not there is a typo, not a wish for
        // the built-in values: they name the board's real paths and
        // services, and would run its package, browser and sound actions
        // on whatever machine this is.
        if (path != s_default_path) {
            reason = "not found";
            break;
        }
        s_settings = settings_builtin();
        settings_apply(s_settings);
        mylog_defer_warn("settings file " + log_text(path) + " not found; built-in values used");
        return 0;
    case file_read_t::read: {
        settings_t s;
        if (settings_parse(text, &s, &reason)) {
            s_settings = std::move(s);
            settings_apply(s_settings);
            return 0;
        }
        break;
    }
    case file_read_t::refused:
        break;
    }
    // Nothing of it is used, nor the built-in values in its place: they
    // name the board's real paths and services.
    mylog_early_error("settings file " + log_text(path) + " refused: " + reason + "; the controller stops (exit status " +
                      std::to_string(kSettingsExitStatus) + ")");
    return -1;
}
