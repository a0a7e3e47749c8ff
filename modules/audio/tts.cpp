/*
 * Takes a text-to-speech request from an MQTT message, acknowledges it, and leaves the text, a
 * pending flag and a volume in state guarded by s_tts_mutex. The loop's step video_tts_play takes
 * and clears that state in one locked step and posts a JSON body to the service with libcurl. The
 * answer is collected through a bounded write callback, its code and message are checked, and its
 * base64 audio is decoded. The audio is written to the install path as a temporary file renamed
 * over the old one. Playback then runs ffmpeg in a detached child with a clamped volume filter.
 */
#include "audio/tts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "audio/audio_common.h"
#include "core/json_ptr.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/http_common.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

// Longest text accepted, in bytes; the shared buffers hold one more byte for the terminator.
constexpr size_t kTextMax = 255;
// Speech for 255 bytes of text is well under a megabyte of base64.
constexpr size_t kMaxAnswerBytes = 16u << 20;
// Only the formatting needs a bound; the factor is otherwise passed as sent.
constexpr double kVolumeBound = 100.0;
// What is logged of a failed answer.
constexpr int kLoggedAnswerChars = 120;

// The pending request, handed over under one lock.
std::mutex s_tts_mutex;
// Text of the pending request, always NUL-terminated within kTextMax + 1 bytes.
char s_text[kTextMax + 1] = "";
// True while a request waits for the play loop; video_tts_play clears it when it takes the text.
bool s_audio_tts_index = false;
// Volume factor of the pending request, 1.0 when the message carried none.
double s_volume = 1.0;

// Connection and total time limits of one service request in milliseconds, atomic so tests can
// change them from another thread.
std::atomic<long> s_connect_ms{10000};
std::atomic<long> s_total_ms{15000};

// The answer of the current request (loop thread only).
struct response_t {
    // Raw answer body as libcurl delivers it, grown chunk by chunk by http_write_callback up to
    // kMaxAnswerBytes.
    std::string text;
};

// One generator for the process, seeded once from the current time in milliseconds on first use.
std::mt19937& uid_generator()
{
    static std::mt19937 gen(static_cast<unsigned>(get_current_time_millis()));
    return gen;
}

// Ten decimal digits drawn from the shared generator, for example "4071938265".
std::string user_id()
{
    std::uniform_int_distribution<int> digit(0, 9);
    std::string uid;
    for (int i = 0; i < 10; i++)
        uid += static_cast<char>('0' + digit(uid_generator()));
    return uid;
}

// A random UUID in lowercase hex with its four dashes dropped, so always 32 characters.
std::string request_id()
{
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    std::string id;
    for (const char* p = text; *p; ++p)
        if (*p != '-')
            id += *p;
    return id;
}

// The body, members in the service's order.
char* request_body(const char* text)
{
    json_ptr root(cJSON_CreateObject());
    if (!root) {
        my_zlog_error("Create JSON root failed");
        return nullptr;
    }
    const settings_t& s = settings();
    cJSON* app = cJSON_AddObjectToObject(root.get(), "app");
    cJSON_AddStringToObject(app, "appid", s.tts_app_id.c_str());
    cJSON_AddStringToObject(app, "token", s.tts_token.c_str());
    cJSON_AddStringToObject(app, "cluster", "volcano_tts");
    cJSON* user = cJSON_AddObjectToObject(root.get(), "user");
    cJSON_AddStringToObject(user, "uid", user_id().c_str());
    cJSON* audio = cJSON_AddObjectToObject(root.get(), "audio");
    cJSON_AddStringToObject(audio, "voice_type", "zh_female_linjianvhai_moon_bigtts");
    cJSON_AddStringToObject(audio, "encoding", "mp3");
    cJSON_AddNumberToObject(audio, "speed_ratio", 1);
    cJSON_AddNumberToObject(audio, "rate", 16000);
    cJSON_AddNumberToObject(audio, "loudness_ratio", 1);
    cJSON_AddBoolToObject(audio, "enable_emotion", true);
    cJSON_AddStringToObject(audio, "emotion", "gentle");
    cJSON_AddNumberToObject(audio, "emotion_scale", 4);
    cJSON* request = cJSON_AddObjectToObject(root.get(), "request");
    cJSON_AddStringToObject(request, "reqid", request_id().c_str());
    cJSON_AddStringToObject(request, "text", text);
    cJSON_AddStringToObject(request, "operation", "query");
    cJSON_AddStringToObject(request, "extra_param", "{\"disable_markdown_filter\":true}");
    char* out = cJSON_PrintUnformatted(root.get());
    if (!out)
        my_zlog_error("Generate JSON payload failed");
    return out;
}

// Standard base64 without line breaks; an empty result is a failure.
std::vector<unsigned char> decode_base64(std::string_view in)
{
    // Every 4 base64 characters decode to at most 3 bytes; the extra 1024 bytes leave room for
    // what EVP_DecodeFinal may add.
    std::vector<unsigned char> out(in.size() / 4 * 3 + 1024);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx)
        return {};
    EVP_DecodeInit(ctx);
    int n = 0, tail = 0;
    int rc = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size()));
    // A negative result from either call means invalid input; the context is freed on both paths.
    if (rc < 0 || EVP_DecodeFinal(ctx, out.data() + n, &tail) < 0) {
        EVP_ENCODE_CTX_free(ctx);
        return {};
    }
    EVP_ENCODE_CTX_free(ctx);
    // Only the bytes actually produced are kept, so input that decodes to nothing gives the empty
    // vector the caller treats as failure.
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// A fresh name in the install folder for the new answer.
std::string temp_name()
{
    // Serial per process, so names from the same pid still differ when two calls get the same UUID
    // prefix.
    static std::atomic<unsigned> s_serial{0};
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return ".audio.mp3." + std::to_string(getpid()) + "." + std::to_string(s_serial++) + "." + std::string(text, 8);
}

// A new file beside the old one, renamed over it: a child still playing
// the last answer keeps reading its own copy. The install folder is the
// desktop user's, who can swap it (or a folder above it) for a link: both
// names are used only inside the folder opened without following one.
bool save_audio_file(const std::vector<unsigned char>& audio)
{
    // The final name is split off so that both the temporary file and the rename work relative to
    // the opened folder descriptor.
    const std::string path = tts_audio_path();
    std::string folder_path, name;
    split_path(path, &folder_path, &name);
    folder_open_t folder = open_folder(folder_path);
    if (!folder) {
        if (folder.refusal == refusal_t::link || folder.refusal == refusal_t::not_regular)
            my_zlog_warn("%s (or a folder above it) is %s: %s not written", folder_path.c_str(),
                         refusal_text(folder.refusal), name.c_str());
        my_zlog_error("Open file %s failed: %s\n", path.c_str(), strerror(folder.error));
        return false;
    }
    const int dir = folder.fd.get();
    std::string tmp;
    folder_open_t f;
    // O_EXCL makes creation fail on an existing name; up to four fresh names are tried before
    // giving up.
    for (int attempt = 0; attempt < 4 && !f; attempt++) {
        tmp = temp_name();
        f = open_in_folder(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, true);
    }
    if (!f) {
        my_zlog_error("Open file %s failed: %s\n", path.c_str(), strerror(f.error));
        return false;
    }
    unique_fd fd = std::move(f.fd);
    // Sets the mode again after creation, since the process umask may have narrowed the 0644 given
    // to open.
    fchmod(fd.get(), 0644);
    size_t written = write_all(fd.get(), audio.data(), audio.size());
    // The close result is checked too, so a write that fails only at close is still caught and the
    // temporary file removed.
    bool closed = close(fd.release()) == 0;
    if (written < audio.size() || !closed) {
        // When close failed, 0 bytes are reported, because nothing written can be relied on.
        my_zlog_error("Write file %s incomplete: %zu/%zu bytes", path.c_str(), closed ? written : 0, audio.size());
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    // The rename replaces the old file in one step, so a reader sees either the old audio or the
    // complete new one.
    if (rename_in_folder(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        my_zlog_error("Open file %s failed: %s\n", path.c_str(), strerror(errno));
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return true;
}

// Logged excerpts are cut to kLoggedAnswerChars bytes, so a 500-byte error answer logs only its
// first 120.
std::string shortened(const char* text)
{
    std::string s(text);
    if (s.size() > static_cast<size_t>(kLoggedAnswerChars))
        s.resize(kLoggedAnswerChars);
    return s;
}

}  // namespace

// Only an answer with numeric code 3000, message exactly "Success" and a non-empty string "data"
// that decodes to at least one byte returns 0.
int tts_decode_answer(const std::string& answer, std::vector<unsigned char>* audio)
{
    if (answer.empty()) {
        my_zlog_error("Empty response from server");
        return 1;
    }
    const char* end = nullptr;
    // Parsed by length without requiring a terminator; on failure end points at the place the
    // parse stopped, which is what gets logged.
    json_ptr doc(cJSON_ParseWithLengthOpts(answer.data(), answer.size(), &end, false));
    if (!doc) {
        const char* at = end ? end : cJSON_GetErrorPtr();
        my_zlog_error("Parse response JSON failed: %s", shortened(at ? at : "").c_str());
        return 1;
    }
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(doc.get(), "code");
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(doc.get(), "message");
    // A missing or non-numeric code is reported as -1.
    int code_value = cJSON_IsNumber(code) ? code->valueint : -1;
    if (code_value != 3000 || !cJSON_IsString(message) || strcmp(message->valuestring, "Success") != 0) {
        my_zlog_error("Request failed! Code: %d, Message: %s", code_value,
                      cJSON_IsString(message) ? shortened(message->valuestring).c_str() : "No message");
        return 1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(doc.get(), "data");
    if (!cJSON_IsString(data) || !*data->valuestring) {
        my_zlog_error("Response missing audio data (data field is empty)");
        return 1;
    }
    *audio = decode_base64(data->valuestring);
    if (audio->empty()) {
        my_zlog_error("Base64 decode audio failed");
        return 1;
    }
    return 0;
}

namespace {

// Decodes the answer and writes the audio file; either failure returns 1 and leaves the previous
// file in place.
int check_answer(const response_t& response)
{
    std::vector<unsigned char> audio;
    if (tts_decode_answer(response.text, &audio) != 0)
        return 1;
    if (!save_audio_file(audio)) {
        my_zlog_error("save_audio_file fail");
        return 1;
    }
    return 0;
}

// The factor goes into an ffmpeg volume filter limited to -100..100, so 1 gives "volume=1.0" and
// 250 gives "volume=100.0".
void start_playback(double volume)
{
    char filter[40];
    snprintf(filter, sizeof filter, "volume=%.1f", std::clamp(volume, -kVolumeBound, kVolumeBound));
    command_options_t o;
    o.detach = true;  // own session, standard streams on /dev/null, reaped by its pid
    // The child is detached, so this returns as soon as ffmpeg is started and the loop does not
    // wait for the speech to end.
    if (run_command({"ffmpeg", "-i", tts_audio_path(), "-af", filter, "-f", "alsa", "default"}, o).status != 0)
        my_zlog_error("fork()失败");
}

}  // namespace

// The path lives under root_path, so tests and the real device can use different roots.
std::string tts_audio_path(void) { return root_path("/home/orangepi/car/master/audio.mp3"); }

// Appends each chunk to the response_t passed as CURLOPT_WRITEDATA; returning a count other than n
// makes libcurl abort the transfer with a write error.
size_t http_write_callback(void* contents, size_t size, size_t nmemb, void* userp)
{
    auto* response = static_cast<response_t*>(userp);
    size_t n = size * nmemb;
    // Refused when the total would pass kMaxAnswerBytes; with 16 MiB minus 10 bytes already held,
    // a 20-byte chunk stops the transfer.
    if (response->text.size() + n > kMaxAnswerBytes) {
        my_zlog_error("Realloc response buffer failed");
        return 0;
    }
    response->text.append(static_cast<const char*>(contents), n);
    return n;
}

// Builds {"body":{"type":"tts_audio","status":s},"head":{"message_type":3020}}; any failed member
// addition returns 1 before publishing.
int mqtt_audio_tts_send(int status)
{
    json_ptr root(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
    // If creating root failed, the body and head additions return null, so this check also covers
    // a null root.
    if (!body || !head || !cJSON_AddStringToObject(body, "type", "tts_audio") ||
        !cJSON_AddNumberToObject(body, "status", status) || !cJSON_AddNumberToObject(head, "message_type", 3020))
        return 1;
    char* text = cJSON_PrintUnformatted(root.get());
    if (!text)
        return 1;
    audio_publish_reply(text);
    cJSON_free(text);
    return 0;
}

// The text is read from the "date" member; type, text length and a numeric status are checked
// before anything is acknowledged or stored.
int mqtt_audio_tts(cJSON* body)
{
    const cJSON* type = cJSON_GetObjectItem(body, "type");
    if (!cJSON_IsString(type) || strcmp(type->valuestring, "tts_audio") != 0) {
        my_zlog_error("type is tts_audio error");
        return 1;
    }
    const cJSON* date = cJSON_GetObjectItem(body, "date");
    if (!cJSON_IsString(date))
        return 1;
    // A cut sentence would be spoken wrong, and the reply needs the status.
    size_t len = strlen(date->valuestring);
    // Over-long text is refused rather than cut, and no reply is sent for it.
    if (len > kTextMax) {
        my_zlog_warn("2027 文本过长: %zu 字节 (最多 %zu)", len, kTextMax);
        return 1;
    }
    const cJSON* status = cJSON_GetObjectItem(body, "status");
    if (!cJSON_IsNumber(status)) {
        my_zlog_warn("2027 缺少 status");
        return 1;
    }
    const cJSON* volume = cJSON_GetObjectItem(body, "volume");
    // A missing or non-numeric volume means the default factor 1.0.
    double volume_value = cJSON_IsNumber(volume) ? volume->valuedouble : 1.0;

    // The reply goes out before the request is stored; if it cannot be built, any request still
    // pending is dropped as well.
    if (mqtt_audio_tts_send(status->valueint) != 0) {
        std::lock_guard<std::mutex> lock(s_tts_mutex);
        s_audio_tts_index = false;
        my_zlog_error("statis error");
        return 1;
    }
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    // len is at most kTextMax, so the text and its terminator always fit in s_text.
    memcpy(s_text, date->valuestring, len + 1);
    // A status of 0 is acknowledged and the text stored, but nothing is queued for playback.
    s_audio_tts_index = status->valueint != 0;
    s_volume = volume_value;
    return 0;
}

void video_tts_play(void)
{
    char text[kTextMax + 1];
    double volume;
    {
        // taken and cleared together: a 2027 during the request waits for the next pass
        std::lock_guard<std::mutex> lock(s_tts_mutex);
        if (!s_audio_tts_index)
            return;
        s_audio_tts_index = false;
        // The whole buffer is copied under the lock, so the request runs on a private copy while
        // new messages overwrite s_text.
        memcpy(text, s_text, sizeof text);
        volume = s_volume;
    }
    // On a failed request nothing plays, and the flag stays cleared, so the same text is not
    // retried.
    if (audio_tts(text) != 0) {
        my_zlog_error("audio_tts fail");
        return;
    }
    start_playback(volume);
}

// The payload is owned by payload_owner until return, as CURLOPT_POSTFIELDS uses the buffer in
// place during curl_easy_perform.
int audio_tts(const char* text)
{
    char* payload = request_body(text);
    if (!payload)
        return 1;
    std::unique_ptr<char, void (*)(void*)> payload_owner(payload, cJSON_free);

    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        my_zlog_error("Initialize curl failed");
        return 1;
    }
    http_body_t unused;
    // The write function and data are set after this call, so the answer always reaches response
    // whatever sink the common set-up chose.
    http_set_common(curl.get(), &unused, s_connect_ms, s_total_ms);
    response_t response;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, http_write_callback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    http_https_only(curl.get());
    std::string url = settings().tts_base_url + "/api/v1/tts";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(payload)));

    std::string auth = "Authorization: Bearer;" + settings().tts_token;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    // The header list must stay valid until the transfer ends; the owner frees it when the
    // function returns.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_owner(headers, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        my_zlog_error("curl_easy_perform failed: %s", curl_easy_strerror(rc));
        return 1;
    }
    // A transfer that completed still fails here on a bad or unsaved answer; an HTTP error status
    // is judged only by the answer's body.
    return check_answer(response);
}

// Optionally replaces the shared text, cut to kTextMax bytes (300 bytes in keep the first 255),
// and returns a pointer into the shared buffer that stays valid but may change after the lock is
// released.
const char* get_audio_text_tts(const char* replace)
{
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    if (replace) {
        size_t n = std::min(strlen(replace), kTextMax);
        memcpy(s_text, replace, n);
        s_text[n] = '\0';
    }
    return s_text;
}

void set_audio_tts_index(bool pending)
{
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    s_audio_tts_index = pending;
}

tts_request_t tts_request_state(void)
{
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    // The text is copied into the returned string while the lock is held.
    return {s_text, s_audio_tts_index, s_volume};
}

// Puts the shared request and the time limits back to their start values.
void tts_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    s_text[0] = '\0';
    s_audio_tts_index = false;
    s_volume = 1.0;
    s_connect_ms = 10000;
    s_total_ms = 15000;
}

void tts_set_time_limits_for_test(long connect_ms, long total_ms)
{
    s_connect_ms = connect_ms;
    s_total_ms = total_ms;
}
