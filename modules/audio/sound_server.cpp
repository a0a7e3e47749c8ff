/*
 * Keeps the PulseAudio side of the USB audio device in shape: it makes sure the server's
 * profile-set file holds the duplex profile block, and loads the ALSA sink and source modules for
 * kAudioDevice through pactl. The start-up steps sleep first, then act on the caller's thread,
 * while the message handler hands both registrations to a bounded worker. Each registration lists
 * the loaded modules first and loads only when none matches. pulse_module_exists and
 * pulse_load_alsa_module read pactl's combined output in fixed-size pieces to decide between
 * loaded, already present and failed.
 */
#include "audio/sound_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audio/audio_common.h"
#include "core/settings.h"
#include "core/thread_pool.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

// Matched against the file with a plain substring search, so any change to this text, even
// whitespace, makes every existing file miss it and get the block appended a second time.
const std::string_view kProfileBlock =
    "# 为 Plenko 1076 USB 二合一设备添加配置\n"
    "[Mapping plenko-input]\n"
    "device-strings = hw:%f,0\n"
    "direction = input\n"
    "priority = 100\n"
    "channel-map = mono\n"
    "\n"
    "[Mapping plenko-output]\n"
    "device-strings = hw:%f,0\n"
    "direction = output\n"
    "priority = 100\n"
    "channel-map = left,right\n"
    "\n"
    "[Profile plenko-duplex]\n"
    "input-mappings = plenko-input\n"
    "output-mappings = plenko-output\n"
    "priority = 200\n";

namespace {

// The sound server's own file is a few kilobytes; reading stops far beyond.
constexpr size_t kMaxProfileBytes = 1u << 20;
constexpr const char* kSinkModule = "module-alsa-sink";
constexpr const char* kSourceModule = "module-alsa-source";
constexpr const char* kSinkLabel = "喇叭";
constexpr const char* kSourceLabel = "麦";

// The lines of a command's output as fgets with a buffer of `size` reads
// them: a longer line comes in pieces of size-1 characters.
template <typename F>
void for_each_piece(const std::string& text, size_t size, F&& fn)
{
    // Example with size 512: a 1199-character line plus its newline comes as pieces of 511, 511
    // and 178 characters, and the newline belongs to the last piece. A final line without a
    // newline ends at the end of the text.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        while (pos < end) {
            // size must be at least 2; with 1 the piece length is 0 and pos never advances.
            size_t n = std::min(end - pos, size - 1);
            fn(std::string_view(text).substr(pos, n));
            pos += n;
        }
    }
}

int register_side(const char* module, const char* label)
{
    // Checking first means a registered side costs one pactl run and no load attempt.
    if (pulse_module_exists(module)) {
        my_zlog_info("%s 已注册，跳过 (%s device=%s)", label, module, kAudioDevice);
        return 0;
    }
    return pulse_load_alsa_module(module, label);
}

}  // namespace

int audio_config_init(void)
{
    // The wait comes before the file is opened, so the read sees the file as it stands after the
    // delay.
    delay_startup_ms(12000);
    const std::string path = root_path(settings().pulse_profile_file);

    unique_fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        fprintf(stderr, "无法打开配置文件进行读取: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    std::string text;
    char buf[8192];
    try {
        text.reserve(sizeof buf);
    } catch (const std::bad_alloc&) {
        my_zlog_error("内存分配失败");
        return 1;
    }
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        // An interrupted read is retried. Any other error ends reading, and the search below runs
        // on what was read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            my_zlog_warn("Error: Failed to read audio data");
            break;
        }
        if (n == 0)
            break;
        try {
            text.append(buf, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            my_zlog_error("内存分配失败");
            return 1;
        }
        // The cap stops reading without failing the step. The block is then searched for only
        // within the bytes already read.
        if (text.size() >= kMaxProfileBytes) {
            my_zlog_warn("Error: Failed to read audio data");
            break;
        }
    }
    // The read descriptor is closed before the file is reopened for appending.
    in.reset();

    if (text.find(kProfileBlock) != std::string::npos)
        return 0;

    my_zlog_info("未找到指定配置，正在追加到文件末尾...");
    unique_fd out(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!out) {
        my_zlog_error("无法打开配置文件进行写入");
        return 1;
    }
    // The leading newline keeps the block's first line separate even when the file's last line has
    // no newline.
    std::string block = "\n";
    block.append(kProfileBlock);
    // a full disk must not read as success: write, flush and close are all checked
    bool ok = write_all(out.get(), block.data(), block.size()) == block.size() && fsync(out.get()) == 0;
    // errno is taken here, before close can overwrite it. A close failure replaces it only when
    // write and fsync had both succeeded.
    int err = errno;
    if (close(out.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        my_zlog_error("配置追加失败: %s", strerror(err));
        return 1;
    }
    my_zlog_info("配置已成功追加。");
    return 0;
}

int audio_wheat_init(void) { return register_side(kSinkModule, kSinkLabel); }

int audio_speaker_init(void) { return register_side(kSourceModule, kSourceLabel); }

namespace {
bounded_worker_t s_sound_worker{"sound", 4};
}  // namespace

void audio_devices_register_request(void)
{
    // Runs the sink side and then the source side, the same order as audio_init, on the worker's
    // thread.
    s_sound_worker.post_once(
        [](void*) {
            audio_wheat_init();
            audio_speaker_init();
        },
        nullptr);
}

void sound_jobs_drain_for_test(void) { s_sound_worker.drain(); }

void sound_jobs_stop_for_test(void) { s_sound_worker.stop(); }

int audio_init(void)
{
    delay_startup_ms(5000);
    audio_wheat_init();
    delay_startup_ms(1000);
    audio_speaker_init();
    return 0;
}

bool pulse_module_exists(const char* module)
{
    // its complaints are read with the list (and match no module line)
    // rather than landing on our standard error
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    command_result_t r = run_command({"pactl", "list", "modules", "short"}, o);
    if (r.status < 0)
        return false;
    const std::string device = std::string("device=") + kAudioDevice;
    bool found = false;
    // Module and device must both fall within one 511-character piece for a line to count.
    for_each_piece(r.output, 512, [&](std::string_view line) {
        if (!found && line.find(module) != std::string_view::npos && line.find(device) != std::string_view::npos)
            found = true;
    });
    return found;
}

int pulse_load_alsa_module(const char* module, const char* label)
{
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    command_result_t r = run_command({"pactl", "load-module", module, std::string("device=") + kAudioDevice}, o);
    // pactl could not be started at all. A negative status without a start error falls through to
    // the output checks below.
    if (r.status < 0 && r.start_error != 0) {
        my_zlog_warn("%s 注册失败: 无法执行 pactl (%s)", label, strerror(r.start_error));
        return -1;
    }

    std::string out;
    // Each piece is cut at its first CR or LF, empty pieces are dropped, and the rest are joined
    // with "; " and capped at 511 characters. For example, output "a\nb\n" gives "a; b".
    for_each_piece(r.output, 256, [&](std::string_view piece) {
        size_t cut = piece.find_first_of("\r\n");
        if (cut != std::string_view::npos)
            piece = piece.substr(0, cut);
        if (piece.empty())
            return;
        if (!out.empty())
            out += "; ";
        out.append(piece);
        if (out.size() > 511)
            out.resize(511);
    });
    const char* sep = out.empty() ? "" : ", pactl: ";

    if (r.status == 0) {
        my_zlog_info("%s 注册成功 (%s device=%s)%s%s", label, module, kAudioDevice, sep, out.c_str());
        return 0;
    }
    // A nonzero exit whose message says the module is already there counts as success.
    if (out.find("already loaded") != std::string::npos || out.find("Already loaded") != std::string::npos ||
        out.find("Module exists") != std::string::npos) {
        my_zlog_info("%s 已注册，跳过 (%s device=%s)%s%s", label, module, kAudioDevice, ": ", out.c_str());
        return 0;
    }
    // A module that shows up in the list after a failed load also counts as registered, at the
    // cost of one more pactl run.
    if (pulse_module_exists(module)) {
        my_zlog_info("%s 已注册，跳过 (%s device=%s)%s%s", label, module, kAudioDevice, out.empty() ? "" : ": ",
                     out.c_str());
        return 0;
    }
    if (out.empty())
        my_zlog_warn("%s 注册失败 (%s device=%s): exit=%d%s%s", label, module, kAudioDevice, r.status,
                     ", pactl 无输出", "");
    else
        my_zlog_warn("%s 注册失败 (%s device=%s): exit=%d%s%s", label, module, kAudioDevice, r.status, ", pactl: ",
                     out.c_str());
    return -1;
}
