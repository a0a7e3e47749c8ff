#include "audio/prompts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/audio_common.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "mqtt/http_common.h"
#include "platform/command.h"
#include "platform/dirs.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

// The codes are constants, so a reader on another thread always sees a
// whole one.
std::atomic<const char*> s_current_lang{"zh"};
// Changes and saves of the language one at a time.
std::mutex s_lang_mutex;

const char* const s_audio_files[] = {
    "noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3",
    "scanSuccessful.mp3",   "toScanQRCode.mp3",     "Speedupforoneminute.mp3",
};
const char* const s_foreign_langs[] = {"EN", "ja", "ko", "es"};

constexpr const char* kLangFile = "offline_lang.txt";
// A prompt is a few seconds of speech; anything far larger is not one.
constexpr size_t kMaxPromptBytes = 32u << 20;

// An accepted text -> its stored code, else null.
const char* stored_code(std::string_view text)
{
    if (text == "zh" || text == "cn")
        return "zh";
    if (text == "EN" || text == "en")
        return "EN";
    for (const char* c : {"ja", "ko", "es"})
        if (text == c)
            return c;
    return nullptr;
}

// The prompt folder and its language subfolders belong to the desktop
// user, who can put a link where a folder should be: every file there is
// made and replaced through descriptors opened without following links.
// `code` null: the prompt folder itself. Created (mode 0755) when missing.
unique_fd open_prompt_folder(const char* code)
{
    const std::string base = audio_prompt_dir();
    const std::string shown = code ? base + "/" + code : base;
    struct stat st{};
    if (lstat(base.c_str(), &st) != 0 && make_directories(base, 0755) != 0) {
        my_zlog_warn("创建音频目录失败: %s", shown.c_str());
        return unique_fd();
    }
    unique_fd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir && code) {
        if (mkdirat(dir.get(), code, 0755) != 0 && errno != EEXIST)
            dir.reset();
        else
            dir.reset(openat(dir.get(), code, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir)
        my_zlog_warn("创建音频目录失败: %s", shown.c_str());
    return dir;
}

bool present_in(int dir, const char* file)
{
    struct stat st{};
    return fstatat(dir, file, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Limits of one download pass. The pass runs on the main thread before
// the broker connection, so none of them may hold start-up for long: a
// store that cannot be reached ends the pass at its first file (the rest
// is fetched at the next start), and a store that answers but crawls ends
// it once the pass budget is spent.
constexpr long kConnectMs = 5000;      // TCP and TLS handshake
constexpr long kStallBytesPerS = 1;    // below this ...
constexpr long kStallS = 8;            // ... for this long: stalled
constexpr long kFileMs = 15000;        // one file at most
constexpr long kPassMs = 20000;        // the whole pass at most
std::atomic<long> s_pass_ms{kPassMs};
std::atomic<long> s_file_ms{kFileMs};
std::atomic<long> s_connect_ms{kConnectMs};
std::atomic<long> s_stall_s{kStallS};

// One pass over the prompt storage: one easy handle for every file, so a
// store that keeps connections open serves the pass over one of them.
class prompt_pass_t {
public:
    prompt_pass_t() : started_(std::chrono::steady_clock::now())
    {
        http_global_init();
        curl_.reset(curl_easy_init());
        if (!curl_) {
            my_zlog_error("Initialize curl failed");
            open_ = false;
            return;
        }
        CURL* c = curl_.get();
        http_set_common(c, &unused_, s_connect_ms.load(), s_file_ms.load());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &prompt_pass_t::on_data);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerS);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s_stall_s.load());
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPromptBytes));
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        http_https_only(c);
    }

    // False once the store could not be reached or the budget is spent:
    // nothing more is fetched in this pass.
    bool open() const { return open_; }

    // Fetches url into `file` of the folder `dir`: the body goes to a fresh
    // name there and is renamed into place once whole, so an interrupted
    // download never leaves a truncated prompt behind. An answer other than
    // 200 leaves the file missing and the pass goes on; a store that cannot
    // be reached (refused, timed out, stalled, TLS refused) ends the pass.
    bool fetch(int dir, const std::string& file, const std::string& url)
    {
        if (!open_)
            return false;
        const long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started_)
                                                 .count());
        const long budget = s_pass_ms.load();
        if (spent >= budget) {
            my_zlog_warn("音频下载超过 %ld 秒，其余文件下次启动时下载", budget / 1000);
            open_ = false;
            return false;
        }
        static std::atomic<unsigned> s_serial{0};
        sink_t sink;
        sink.curl = curl_.get();
        sink.dir = dir;
        sink.tmp = "." + file + "." + std::to_string(getpid()) + "." + std::to_string(s_serial++);
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::min(s_file_ms.load(), budget - spent));
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

        bool ok = rc == CURLE_OK && status == 200 && sink.fd && sink.size > 0;
        if (sink.fd)
            ok = close(sink.fd.release()) == 0 && ok;
        if (sink.created && (!ok || renameat(dir, sink.tmp.c_str(), dir, file.c_str()) != 0)) {
            unlinkat(dir, sink.tmp.c_str(), 0);
            ok = false;
        }
        if (ok)
            fsync(dir);
        if (!file_level(rc)) {
            my_zlog_warn("音频存储无法访问 (%s)，其余文件下次启动时下载", curl_easy_strerror(rc));
            open_ = false;
        }
        return ok;
    }

private:
    struct sink_t {
        CURL* curl = nullptr;
        int dir = -1;
        std::string tmp;
        unique_fd fd;
        bool created = false;
        size_t size = 0;
    };

    // The body of a 200 answer goes to the fresh file, made at its first
    // byte; any other answer's body is read and dropped, so the connection
    // stays usable for the next file.
    static size_t on_data(char* data, size_t size, size_t nmemb, void* userp)
    {
        auto* s = static_cast<sink_t*>(userp);
        const size_t n = size * nmemb;
        long status = 0;
        curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200)
            return n;
        if (n > kMaxPromptBytes - s->size)
            return 0;
        if (!s->created) {
            s->fd.reset(openat(s->dir, s->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!s->fd)
                return 0;
            s->created = true;
            if (fchmod(s->fd.get(), 0644) != 0)
                return 0;
        }
        if (write_all(s->fd.get(), data, n) != n)
            return 0;
        s->size += n;
        return n;
    }

    // Failures that belong to the one file: the store answered, but not
    // with a usable prompt (or the prompt could not be stored here).
    static bool file_level(CURLcode rc)
    {
        switch (rc) {
        case CURLE_OK:
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_PARTIAL_FILE:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return true;
        default:
            return false;
        }
    }

    std::chrono::steady_clock::time_point started_;
    http_body_t unused_;
    curl_ptr curl_;
    bool open_ = true;
};

// One missing file of a non-Chinese language, within a pass.
void fetch_lang_file(prompt_pass_t& pass, const char* code, const char* file)
{
    unique_fd dir = open_prompt_folder(code);
    if (dir && !present_in(dir.get(), file))
        pass.fetch(dir.get(), file, settings().prompt_base_url + code + "/" + file);
}

bool run_ok(const std::vector<std::string>& argv) { return run_status(argv) == 0; }

const char* system_sound_for(std::string_view file)
{
    if (file.find("noCamera") != std::string_view::npos)
        return "software-error";
    if (file.find("Failed") != std::string_view::npos)
        return "dialog-error";
    if (file.find("Success") != std::string_view::npos)
        return "service-login";
    if (file.find("toScan") != std::string_view::npos)
        return "dialog-question";
    return "dialog-information";
}

bool present_and_played(const std::string& path) { return audio_file_present(path) && try_play_filepath(path.c_str()); }

void set_code(const char* code)
{
    s_current_lang.store(code);
    audio_save_offline_language();
}

}  // namespace

void audio_init_offline_language(void)
{
    // The file is the desktop user's: a FIFO there must not hold start-up,
    // and a link or a second name must not show root's files in the log.
    const std::string base = audio_prompt_dir();
    unique_fd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    folder_open_t f;
    if (dir)
        f = open_in_folder(dir.get(), kLangFile, O_RDONLY, 0, true);
    if (!f) {
        if (f.refusal == refusal_t::link || f.refusal == refusal_t::not_regular || f.refusal == refusal_t::hard_link)
            my_zlog_warn("%s/%s is %s, not read", base.c_str(), kLangFile, refusal_text(f.refusal));
        s_current_lang.store("zh");
        return;
    }
    char buf[16];
    ssize_t n;
    do {
        n = read(f.fd.get(), buf, 15);
    } while (n < 0 && errno == EINTR);
    std::string_view line(buf, n > 0 ? static_cast<size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\r'));
    if (line.empty()) {
        s_current_lang.store("zh");
        return;
    }
    const char* code = stored_code(line);
    if (!code) {
        std::string text(line);
        my_zlog_warn("离线语言配置无效: %s，回退中文", text.c_str());
        code = "zh";
    }
    s_current_lang.store(code);
}

void audio_set_language(const char* code)
{
    if (!code || !*code)
        return;
    std::lock_guard<std::mutex> lock(s_lang_mutex);
    const char* stored = stored_code(code);
    if (!stored) {
        my_zlog_warn("未知语言代码: %s，保持当前语言: %s", code, s_current_lang.load());
        return;
    }
    if (strcmp(stored, "zh") == 0)
        my_zlog_info("离线音频语言已切换为: 中文");
    set_code(stored);
}

const char* audio_get_language(void) { return s_current_lang.load(); }

void audio_save_offline_language(void)
{
    const std::string path = audio_prompt_dir() + "/" + kLangFile;
    unique_fd dir = open_prompt_folder(nullptr);
    folder_open_t f;
    if (dir)
        f = open_in_folder(dir.get(), kLangFile, O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
    unique_fd fd = std::move(f.fd);
    std::string line = std::string(s_current_lang.load()) + "\n";
    bool ok = fd && write_all(fd.get(), line.data(), line.size()) == line.size();
    if (fd)
        ok = close(fd.release()) == 0 && ok;
    if (!ok)
        my_zlog_warn("保存离线语言配置失败: %s", path.c_str());
}

const char* audio_toggle_cn_en(void)
{
    std::lock_guard<std::mutex> lock(s_lang_mutex);
    if (strcmp(s_current_lang.load(), "zh") == 0) {
        set_code("EN");
    } else {
        my_zlog_info("离线音频语言已切换为: 中文");
        set_code("zh");
    }
    return s_current_lang.load();
}

void download_audio_files(void)
{
    const std::string& base = settings().prompt_base_url;
    prompt_pass_t pass;
    unique_fd dir = open_prompt_folder(nullptr);
    for (const char* file : s_audio_files) {
        if (dir && present_in(dir.get(), file))
            continue;
        // also when the pass ended before this file: it is still missing
        if (!dir || !pass.fetch(dir.get(), file, base + file))
            my_zlog_warn("下载失败 [zh]: %s", file);
    }
    for (int level = 1; dir && level <= kDrivingLevels; level++) {
        std::string file = "DrivingLevel" + std::to_string(level) + ".mp3";
        if (!present_in(dir.get(), file.c_str()))
            pass.fetch(dir.get(), file, base + file);
    }
    for (const char* code : s_foreign_langs) {
        for (const char* file : s_audio_files)
            fetch_lang_file(pass, code, file);
        for (int level = 1; level <= kDrivingLevels; level++)
            fetch_lang_file(pass, code, ("DrivingLevel" + std::to_string(level) + ".mp3").c_str());
    }
}

void download_lang_audio(const char* code, const char* file)
{
    prompt_pass_t pass;
    fetch_lang_file(pass, code, file);
}

bool try_play_filepath(const char* path)
{
    if (audio_tool_present("ffplay") && run_ok({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path}))
        return true;
    if (audio_tool_present("paplay") && run_ok({"paplay", path}))
        return true;
    my_zlog_warn("音频播放失败: %s", path);
    return false;
}

void play_audio_file(const char* file)
{
    const std::string dir = audio_prompt_dir();
    const char* code = audio_get_language();
    if (strcmp(code, "zh") == 0) {
        std::string path = dir + "/" + file;
        if (present_and_played(path))
            return;
        my_zlog_warn("中文音频不存在: %s，准备播放系统回退音。", path.c_str());
    } else {
        if (present_and_played(dir + "/" + code + "/" + file) || present_and_played(dir + "/" + file))
            return;
        my_zlog_warn("音频文件不存在 (%s 及中文回退路径)，准备播放系统回退音。", code);
    }

    const std::string sound = system_sound_for(file);
    if (audio_tool_present("paplay")) {
        if (run_ok({"paplay", root_path("/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg")}))
            return;
        if (run_ok({"paplay", root_path("/usr/share/sounds/freedesktop/stereo/" + sound + ".oga")}))
            return;
    }
    if (audio_tool_present("ffplay") &&
        run_ok({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet",
                root_path("/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg")}))
        return;
    my_zlog_error("所有播放尝试均失败！");
}

void prompts_set_time_limits_for_test(long connect_ms, long file_ms, long pass_ms)
{
    s_connect_ms.store(connect_ms > 0 ? connect_ms : kConnectMs);
    s_stall_s.store(file_ms > 0 ? std::max(1L, file_ms / 1000) : kStallS);
    s_file_ms.store(file_ms > 0 ? file_ms : kFileMs);
    s_pass_ms.store(pass_ms > 0 ? pass_ms : kPassMs);
}
