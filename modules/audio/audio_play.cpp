#include "audio/audio_play.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "audio/audio_common.h"
#include "audio/prompts.h"
#include "audio/tts.h"
#include "core/json_ptr.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/command.h"

namespace {

constexpr size_t kLinkMax = 511;
constexpr size_t kKeyMax = 255;
constexpr int kLoopPauseMs = 100;

// One lock over the request state: the handlers write under it and the
// loop takes a copy under it before it runs a player.
std::mutex s_mutex;
std::string s_urlbuf;
std::string s_keybuf;
int s_audio_status = 7;
double s_audio_volume = 0.8;
std::string s_local_filepath;
int s_local_play_pending = 0;
// Every applied 2001 counts one up: the loop writes its result only while
// the request it played is still the latest, so a 2001 that arrives
// during playback is played next rather than lost.
uint64_t s_request_seq = 0;

double clamp_volume(double v) { return std::clamp(v, 0.0, 2.0); }

std::string bounded(const char* text, size_t max)
{
    std::string s(text);
    if (s.size() > max)
        s.resize(max);
    return s;
}

int send_reply(const std::string& link, const std::string& key, int status, double volume)
{
    json_ptr root(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
    if (!body || !head || !cJSON_AddStringToObject(body, "type", "audio") ||
        !cJSON_AddStringToObject(body, "audioLink", link.c_str()) ||
        !cJSON_AddStringToObject(body, "key", key.c_str()) || !cJSON_AddNumberToObject(body, "status", status) ||
        !cJSON_AddNumberToObject(body, "volume", volume) || !cJSON_AddNumberToObject(head, "message_type", 3001))
        return 1;
    char* text = cJSON_PrintUnformatted(root.get());
    if (!text)
        return 1;
    audio_publish_reply(text);
    cJSON_free(text);
    return 0;
}

// What ffplay says before it gives up on its input. It ends with status 0
// also when it could not open the link (a missing file, a refused
// connection, data that is not audio, an audio device it cannot open), and
// says so only in these lines: "<link>: <reason>" or "Failed to open file
// '<link>' ...". Lines of the decoders while a clip plays carry their own
// "[name @ 0x...]" prefix and are not a failed open.
// The line that says so, or "".
std::string failed_open(const std::string& output, const std::string& link)
{
    const std::string reason = link + ": ";
    const std::string failed = "Failed to open file '" + link + "'";
    size_t pos = 0;
    while (pos < output.size()) {
        const std::string_view line(output.data() + pos, output.size() - pos);
        const size_t nl = output.find('\n', pos);
        if (line.compare(0, reason.size(), reason) == 0 || line.compare(0, failed.size(), failed) == 0)
            return output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return "";
}

// Enough of ffplay's output for the lines above: they come before any
// playback, so a stream that keeps warning cannot push them out.
constexpr size_t kPlayerOutputMax = 64 * 1024;

// The link as exactly one argument, never read by a shell. One that begins
// with "-" would be taken for an option and is refused.
bool play_link(const std::string& link, double volume)
{
    if (link.empty())  // ffplay would exit 0 on it without playing anything
        return false;
    if (link[0] == '-') {
        my_zlog_warn("拒绝音频链接 (以 - 开头): %.64s", link.c_str());
        return false;
    }
    char filter[32];
    snprintf(filter, sizeof filter, "volume=%.3f", volume);
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.max_output = kPlayerOutputMax;
    command_result_t r =
        run_command({"sudo", "-n", "ffplay", "-nodisp", "-autoexit", "-loglevel", "warning", "-af", filter, link}, o);
    if (r.status != 0)
        return false;
    const std::string failure = failed_open(r.output, link);
    if (!failure.empty()) {
        my_zlog_warn("ffplay: %s", log_text(failure).c_str());
        return false;
    }
    return true;
}

void play_requested_link()
{
    std::string link, key;
    double volume;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_audio_status != 0)
            return;
        s_audio_volume = clamp_volume(s_audio_volume);
        link = s_urlbuf;
        key = s_keybuf;
        volume = s_audio_volume;
        seq = s_request_seq;
    }
    int status = 1;
    if (!play_link(link, volume)) {
        my_zlog_error("播放失败");
        my_zlog_warn("播放失败或中断: %s ", link.c_str());
        status = 2;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_request_seq == seq)
            s_audio_status = status;
    }
    // the reply names the request that was played, whatever came since
    send_reply(link, key, status, volume);
}

void play_pending_clip()
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_local_play_pending)
            return;
        s_local_play_pending = 0;
        path = s_local_filepath;
    }
    if (run_status({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path}) != 0)
        my_zlog_warn("本地音频播放失败: %s", path.c_str());
}

// The leading decimal number of a text; 0 without one.
int leading_number(const char* text)
{
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text)
        return 0;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

void queue_path(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_local_filepath = path;
        s_local_play_pending = 1;
    }
    my_zlog_info("2017 已排队本地音频: %s", path.c_str());
}

}  // namespace

void audioplay_mqtt_receive(cJSON* body)
{
    const cJSON* link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(body, "key");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
    const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
    std::lock_guard<std::mutex> lock(s_mutex);
    const int status_before = s_audio_status;
    if (cJSON_IsString(link))
        s_urlbuf = bounded(link->valuestring, kLinkMax);
    else
        my_zlog_warn("错误：无法解析音频链接字段");
    if (cJSON_IsString(key)) {
        s_keybuf = bounded(key->valuestring, kKeyMax);
    } else {
        my_zlog_warn("错误：无法解析音频链接");
        s_audio_status = 5;
    }
    if (cJSON_IsNumber(status))
        s_audio_status = status->valueint;
    else
        my_zlog_warn("错误：无法解析标志字段");
    if (cJSON_IsNumber(volume))
        s_audio_volume = clamp_volume(volume->valuedouble);
    else
        my_zlog_warn("错误：无法解析声量字段");
    // Only a message that sets the status is a new request; one that just
    // changes the link or the volume during playback leaves the result of
    // the playback to be written.
    if (cJSON_IsNumber(status) || s_audio_status != status_before)
        s_request_seq++;
}

void audioplay_local_mqtt_receive(cJSON* body)
{
    if (!cJSON_IsObject(body)) {
        my_zlog_warn("2017 body 无效");
        return;
    }
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
    if (!cJSON_IsString(status)) {
        my_zlog_warn("2017 缺少 status");
        return;
    }
    const cJSON* lang = cJSON_GetObjectItemCaseSensitive(body, "language");
    const char* language = cJSON_IsString(lang) ? lang->valuestring : "default";

    if (strcmp(status->valuestring, "speed") == 0) {
        local_queue_play("Speedupforoneminute.mp3", language);
    } else if (strcmp(status->valuestring, "drivinglevel") == 0) {
        const cJSON* level_item = cJSON_GetObjectItemCaseSensitive(body, "level");
        int level;
        if (cJSON_IsString(level_item)) {
            level = leading_number(level_item->valuestring);
        } else if (cJSON_IsNumber(level_item)) {
            level = level_item->valueint;
        } else {
            my_zlog_warn("2017 drivinglevel 缺少 level");
            return;
        }
        if (level < 1 || level > kDrivingLevels) {
            my_zlog_warn("2017 drivinglevel level 无效: %d (1-%d)", level, kDrivingLevels);
            return;
        }
        local_queue_play(("DrivingLevel" + std::to_string(level) + ".mp3").c_str(), language);
    } else {
        my_zlog_warn("2017 未知 status: %s", status->valuestring);
    }
}

void local_queue_play(const char* file, const char* language)
{
    const char* code;
    bool fallback = false;
    if (!language || !*language || strcasecmp(language, "default") == 0) {
        code = audio_get_language();
        fallback = true;
    } else if (strcmp(language, "zh") == 0 || strcmp(language, "cn") == 0) {
        code = "zh";
    } else if (strcmp(language, "EN") == 0 || strcmp(language, "en") == 0) {
        code = "EN";
    } else {
        code = audio_get_language();
        my_zlog_warn("2017 未知 language: %s，使用当前语言: %s", language, code);
    }

    const std::string dir = audio_prompt_dir();
    const std::string chinese = dir + "/" + file;
    if (strcmp(code, "zh") == 0) {
        if (audio_file_present(chinese))
            queue_path(chinese);
        else
            my_zlog_warn("2017 本地音频不存在: %s", file);
        return;
    }
    const std::string own = dir + "/" + code + "/" + file;
    if (audio_file_present(own))
        queue_path(own);
    else if (fallback && audio_file_present(chinese))
        queue_path(chinese);
    else
        my_zlog_warn("2017 本地音频不存在: %s", file);
}

void audioplay_cycle_pass(void)
{
    play_requested_link();
    play_pending_clip();
    video_tts_play();
}

void audioplay_cycle(void)
{
    for (;;) {
        audioplay_cycle_pass();
        delay_ms(kLoopPauseMs);
    }
}

int audioplay_send_mqtt(void)
{
    std::string link, key;
    int status;
    double volume;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        link = s_urlbuf;
        key = s_keybuf;
        status = s_audio_status;
        volume = s_audio_volume;
    }
    return send_reply(link, key, status, volume);
}

audioplay_state_t audioplay_state(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    audioplay_state_t s;
    s.link = s_urlbuf;
    s.key = s_keybuf;
    s.status = s_audio_status;
    s.volume = s_audio_volume;
    s.local_path = s_local_filepath;
    s.local_pending = s_local_play_pending != 0;
    s.sequence = s_request_seq;
    return s;
}

void audioplay_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_urlbuf.clear();
    s_keybuf.clear();
    s_audio_status = 7;
    s_audio_volume = 0.8;
    s_local_filepath.clear();
    s_local_play_pending = 0;
    s_request_seq = 0;
}
