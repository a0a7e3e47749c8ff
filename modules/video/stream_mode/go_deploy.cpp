#include "video/stream_mode/go_deploy.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/json_ptr.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "mqtt/http_common.h"
#include "platform/command.h"
#include "platform/delay.h"
#include "platform/dirs.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"

char g_webrtc_mode[32] = "web";

namespace {

constexpr const char* kProgramName = "kavel";
constexpr const char* kArchiveName = "video_proxy.7z";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kArchiveMode = 0644;

// The configuration request answers small and at once.
constexpr long kConfigConnectMs = 5000;
constexpr long kConfigTotalMs = 8000;
// Downloads may be large on a slow link, but never hang start-up for good.
constexpr long kDownloadConnectMs = 15000;
constexpr long kDownloadTotalMs = 30L * 60 * 1000;
constexpr long kDownloadStallSeconds = 60;
// The program and its archive are a few megabytes; an answer that runs on
// past this is not them and must not fill the user's disk.
constexpr uint64_t kDownloadMaxBytes = 512ull * 1024 * 1024;

std::atomic<long> s_connect_ms_for_test{0};
std::atomic<long> s_total_ms_for_test{0};
std::atomic<uint64_t> s_max_bytes_for_test{0};

// Nested folders of the unpacked archive moved into place, at most.
constexpr int kMaxTreeDepth = 32;

struct file_sink_t {
    FILE* f;
    uint64_t written = 0;
    uint64_t limit;
    bool too_big = false;
};

size_t WriteFileCallback(void* contents, size_t size, size_t nmemb, void* userp)
{
    auto* sink = static_cast<file_sink_t*>(userp);
    const size_t n = size * nmemb;
    if (n > sink->limit - sink->written) {
        sink->too_big = true;
        return 0;  // ends the transfer
    }
    sink->written += n;
    return std::fwrite(contents, 1, n, sink->f);
}

const char* string_of(const cJSON* obj, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// --- the folder belongs to the desktop user: never follow a link in it ----
//
// Every step works on descriptors: the folder is opened once without
// following a link at its place, and every name in it is opened, created,
// renamed or removed relative to that descriptor, with O_NOFOLLOW.

// What stands at a name in the folder.
enum class entry_t { missing, file, other };

entry_t entry_at(int dfd, const char* name)
{
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return entry_t::missing;
    return S_ISREG(st.st_mode) ? entry_t::file : entry_t::other;
}

// The regular file at name, never through a link (nor blocking on a pipe).
// A file with a second hard link may be someone else's file linked in: it
// is not ours to read or to change either.
unique_fd open_regular(int dfd, const char* name)
{
    unique_fd fd(openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1))
        fd.reset();
    return fd;
}

std::string random_suffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[8] = {};
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        uint64_t t = static_cast<uint64_t>(get_monotonic_millis()) ^ static_cast<uint64_t>(getpid()) << 32;
        std::memcpy(raw, &t, sizeof raw);
    }
    std::string out;
    for (unsigned char c : raw)
        out += kChars[c % (sizeof kChars - 1)];
    return out;
}

// A new file in the folder under a fresh hidden name (O_EXCL: nothing that
// stood there is opened).
unique_fd create_temp_file(int dfd, const char* base, std::string* name)
{
    for (int i = 0; i < 16; i++) {
        *name = std::string(".") + base + "." + random_suffix();
        unique_fd fd(openat(dfd, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST)
            return fd;
    }
    return {};
}

// A new folder of our own (mode 0700) in the folder: its descriptor.
unique_fd create_private_folder(int dfd, const char* base, std::string* name)
{
    for (int i = 0; i < 16; i++) {
        *name = std::string(".") + base + "." + random_suffix();
        if (mkdirat(dfd, name->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        unique_fd fd(openat(dfd, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // swapped for something else between the two calls: not ours
        if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700)
            return {};
        return fd;
    }
    return {};
}

// The names in a folder, read first so that moving them changes no listing
// being read.
std::vector<std::string> names_in(int dfd)
{
    std::vector<std::string> out;
    int copy = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return out;
    DIR* d = fdopendir(copy);
    if (!d) {
        close(copy);
        return out;
    }
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// Removes name under dfd and everything below it, links as links.
void remove_tree(int dfd, const char* name, int depth = 0)
{
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(st.st_mode) && depth < kMaxTreeDepth) {
        unique_fd sub(openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub)
            for (const std::string& n : names_in(sub.get()))
                remove_tree(sub.get(), n.c_str(), depth + 1);
        unlinkat(dfd, name, AT_REMOVEDIR);
        return;
    }
    unlinkat(dfd, name, 0);
}

// Moves what src holds into dst, merging into folders that are already
// there (as unpacking in place would) and replacing a file or a link that
// stands where a new entry goes, never following it. False when an entry
// could not be placed.
bool move_tree(int src, int dst, int depth = 0)
{
    bool ok = true;
    for (const std::string& n : names_in(src)) {
        const char* name = n.c_str();
        struct stat s, d;
        if (fstatat(src, name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        bool there = fstatat(dst, name, &d, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(s.st_mode) && there && S_ISDIR(d.st_mode)) {
            unique_fd from(openat(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            unique_fd to(openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ok = from && to && depth < kMaxTreeDepth && move_tree(from.get(), to.get(), depth + 1) && ok;
            continue;
        }
        // a folder does not replace a file or a link: the old entry goes first
        if (S_ISDIR(s.st_mode) && there && unlinkat(dst, name, 0) != 0) {
            ok = false;
            continue;
        }
        if (renameat(src, name, dst, name) != 0)
            ok = false;
    }
    return ok;
}

// MD5 of an open file from its start, as lower-case hex into out.
int hash_fd(int fd, char* out)
{
    out[0] = '\0';
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    unsigned char block[4096];
    bool ok = true;
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = ok && n == 0;
            break;
        }
        ok = ok && EVP_DigestUpdate(ctx, block, static_cast<size_t>(n)) == 1;
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return -1;
    for (unsigned i = 0; i < len; i++)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

// The download into an open file: 0 for a complete answer with status 200.
int download_into(const char* url, int fd)
{
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* f = copy >= 0 ? fdopen(copy, "wb") : nullptr;
    if (!f) {
        if (copy >= 0)
            close(copy);
        my_zlog_error("Download failed: %s", std::strerror(errno));
        return -1;
    }
    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        std::fclose(f);
        my_zlog_error("Download failed: %s", "no transfer handle");
        return -1;
    }
    long connect_ms = s_connect_ms_for_test.load();
    long total_ms = s_total_ms_for_test.load();
    http_body_t unused;
    http_set_common(curl.get(), &unused, connect_ms > 0 ? connect_ms : kDownloadConnectMs,
                    total_ms > 0 ? total_ms : kDownloadTotalMs);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    const uint64_t max_bytes = s_max_bytes_for_test.load();
    file_sink_t sink{f, 0, max_bytes > 0 ? max_bytes : kDownloadMaxBytes};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteFileCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    http_https_only(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kDownloadStallSeconds);

    CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    bool written = !std::ferror(f);
    written = std::fclose(f) == 0 && written;
    if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
        my_zlog_error("Download failed: answer over %llu bytes", static_cast<unsigned long long>(sink.limit));
    } else if (rc != CURLE_OK) {
        my_zlog_error("Download failed: %s", curl_easy_strerror(rc));
    } else if (status != 200) {
        // an error page is not the program
        my_zlog_error("Download failed: HTTP status %ld", status);
    } else if (!written) {
        my_zlog_error("Download failed: %s", std::strerror(errno));
    } else {
        return 0;
    }
    return -1;
}

// "sudo apt-get update && sudo apt-get install -y <package>": the status
// of the first command that failed, or 0.
int apt_install_with_sudo(const char* package)
{
    int rc = run_status({"sudo", "-n", "apt-get", "update"});
    if (rc != 0)
        return rc;
    return run_status({"sudo", "-n", "apt-get", "install", "-y", package});
}

void ensure_tool(const char* tool, const char* package)
{
    command_options_t which;
    which.quiet = true;  // "which pip3 > /dev/null 2>&1"
    if (run_command({"which", tool}, which).status == 0)
        return;
    if (std::strcmp(tool, "pip3") == 0)
        my_zlog_info("pip3 not found. Installing python3-pip...");
    else
        my_zlog_info("7z not found. Installing p7zip-full...");
    int rc = apt_install_with_sudo(package);
    if (rc != 0)
        my_zlog_error("Failed to install %s, return code: %d", package, rc);
    else
        my_zlog_info("%s installation completed successfully.", package);
}

// A download into a fresh file in the folder, checked against the
// configured MD5 when one is given: its descriptor and name, or no
// descriptor (nothing left behind). What stands at the real name is
// untouched until the caller renames over it.
unique_fd download_verified(const char* url, const char* hash, int dfd, const char* base, std::string* name)
{
    unique_fd fd = create_temp_file(dfd, base, name);
    if (!fd) {
        my_zlog_error("Failed to open file for writing: .%s", base);
        return {};
    }
    char got[33] = "";
    if (download_into(url, fd.get()) != 0) {
        unlinkat(dfd, name->c_str(), 0);
        return {};
    }
    if (hash && (hash_fd(fd.get(), got) != 0 || strcasecmp(got, hash) != 0)) {
        my_zlog_error("Downloaded file hash mismatch. Local: %s, Cloud: %s", got, hash);
        unlinkat(dfd, name->c_str(), 0);
        return {};
    }
    return fd;
}

// What a present file's hash says: 1 current, 0 stale or unreadable (logged).
// Anything but a regular file (a link above all) is never read.
int current(int fd, const char* hash, bool archive)
{
    char local[33];
    if (fd < 0 || hash_fd(fd, local) != 0) {
        my_zlog_error(archive ? "Failed to calculate 7z local hash" : "Failed to calculate local hash");
        return 0;
    }
    if (strcasecmp(local, hash) == 0)
        return 1;
    if (archive)
        my_zlog_info("7z Hash mismatch. Local: %s, Cloud: %s. Re-downloading...", local, hash);
    else
        my_zlog_info("Hash mismatch. Local: %s, Cloud: %s. Re-downloading...", local, hash);
    return 0;
}

int current(const unique_fd& fd, const char* hash, bool archive) { return current(fd ? fd.get() : -1, hash, archive); }

void update_program(int dfd, const char* url, const char* hash)
{
    const entry_t at = entry_at(dfd, kProgramName);
    unique_fd exe = at == entry_t::missing ? unique_fd() : open_regular(dfd, kProgramName);
    if (at == entry_t::missing) {
        my_zlog_info("kavel file not found, downloading...");
        if (!hash)
            my_zlog_warn("goHash is missing, kavel downloaded without a hash check");
    } else if (!hash) {
        my_zlog_warn("goHash is missing, skipping hash check");
        if (exe)
            fchmod(exe.get(), kProgramMode);
        return;
    } else if (current(exe, hash, false)) {
        fchmod(exe.get(), kProgramMode);
        return;
    }
    exe.reset();
    my_zlog_info("Downloading from: %s", url);
    std::string tmp;
    unique_fd fd = download_verified(url, hash, dfd, kProgramName, &tmp);
    // a rename never truncates a copy that is running, and replaces a link
    // itself, never what it points at
    if (!fd || fchmod(fd.get(), kProgramMode) != 0 || renameat(dfd, tmp.c_str(), dfd, kProgramName) != 0) {
        if (fd)
            unlinkat(dfd, tmp.c_str(), 0);
        my_zlog_error("Download failed.");
        return;
    }
    my_zlog_info("Download success.");
}

// Unpacks the archive held in the private folder into its "out" folder:
// 7z starts in that folder by descriptor, so no path through the user's
// folder can send it elsewhere. 7z's exit status.
int unpack(int work)
{
    if (mkdirat(work, "out", 0700) != 0)
        return -1;
    command_options_t quiet;
    quiet.capture_output = true;
    quiet.merge_stderr = true;
    quiet.max_output = 0;
    quiet.cwd_fd = work;
    return run_command({"7z", "x", kArchiveName, "-oout", "-p" + settings().kavel_archive_password, "-y"}, quiet)
        .status;
}

void update_archive(int dfd, const char* url, const char* hash)
{
    const entry_t at = entry_at(dfd, kArchiveName);
    if (at == entry_t::missing) {
        my_zlog_info("video_proxy.7z not found, need download.");
        if (!hash)
            my_zlog_warn("pythonHash is missing, video_proxy.7z downloaded without a hash check");
    } else if (!hash) {
        my_zlog_warn("goHash missing for 7z check");
        return;
    } else if (current(open_regular(dfd, kArchiveName), hash, true)) {
        return;
    }
    my_zlog_info("Downloading 7z from: %s", url);
    // download and unpack in a folder of our own inside the user's folder,
    // then move the results into place
    std::string work_name;
    unique_fd work = create_private_folder(dfd, "unpack", &work_name);
    if (!work) {
        my_zlog_error("Download 7z failed.");
        return;
    }
    std::string tmp;
    unique_fd archive = download_verified(url, hash, work.get(), kArchiveName, &tmp);
    if (!archive || renameat(work.get(), tmp.c_str(), work.get(), kArchiveName) != 0) {
        remove_tree(dfd, work_name.c_str());
        my_zlog_error("Download 7z failed.");
        return;
    }
    my_zlog_info("Download 7z success. Preparing to extract...");
    ensure_tool("7z", "p7zip-full");

    int rc = unpack(work.get());
    if (rc != 0) {
        // the archive only takes its place once unpacked, so the next
        // start fetches and unpacks it again
        remove_tree(dfd, work_name.c_str());
        my_zlog_error("Extraction failed with code: %d", rc);
        return;
    }
    unique_fd out(openat(work.get(), "out", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool placed = out && move_tree(out.get(), dfd);
    if (placed && fchmod(archive.get(), kArchiveMode) == 0)
        renameat(work.get(), kArchiveName, dfd, kArchiveName);
    remove_tree(dfd, work_name.c_str());
    if (!placed) {
        my_zlog_error("Extraction failed: the unpacked files could not be moved into place");
        return;
    }
    my_zlog_info("Extraction success.");
}

// The program's folder, opened without following a link at its place;
// made when missing. No descriptor: a link or not a folder (logged).
unique_fd open_program_folder(const std::string& dir)
{
    if (make_directories(dir, kFolderMode) != 0)
        my_zlog_error("Failed to create directory: %s", dir.c_str());
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            my_zlog_error("Program folder is a link or not a folder, not used: %s", dir.c_str());
        return fd;
    }
    fchmod(fd.get(), kFolderMode);
    return fd;
}

}  // namespace

int calculate_file_hash(const char* path, char* out)
{
    out[0] = '\0';
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return hash_fd(fd.get(), out);
}

int download_file(const char* url, const char* path)
{
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        my_zlog_error("Failed to open file for writing: %s", path);
        return -1;
    }
    if (download_into(url, fd.get()) != 0) {
        unlink(path);
        return -1;
    }
    return 0;
}

int go_deploy_check_and_update()
{
    const std::string dir = root_path(settings_kavel_dir(settings()));
    unique_fd folder = open_program_folder(dir);

    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        my_zlog_error("Failed to init curl");
        return -1;
    }
    // the checked number, as the configuration request sends it: a number
    // that is no device number is the placeholder there too
    const char* number = mqtt_topic_pure_number();
    if (!number || !*number) {
        my_zlog_error("deviceNo is empty");
        return -1;
    }
    std::string url = settings().config_base_url + "/device/getConfig?deviceNo=" + http_escape(curl.get(), number);
    http_body_t body;
    http_set_common(curl.get(), &body, kConfigConnectMs, kConfigTotalMs);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        my_zlog_error("curl_easy_perform() failed: %s", curl_easy_strerror(rc));
        return -1;
    }

    json_ptr root(cJSON_Parse(body.text()));
    if (!root) {
        my_zlog_error("JSON Parse Error");
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
    if (!data)
        return -1;
    const cJSON* more = cJSON_GetObjectItem(data, "moreInfo");
    if (!more || cJSON_IsNull(more)) {
        my_zlog_warn("moreInfo is null");
        return -1;
    }
    const char* mode = string_of(more, "webrtcMode");
    if (!mode)
        return -1;
    std::snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "%s", mode);
    if (std::strcmp(g_webrtc_mode, "go") != 0)
        return 0;

    ensure_tool("pip3", "python3-pip");
    const char* go_url = string_of(more, "goUrl");
    if (!go_url) {
        my_zlog_error("goUrl is missing");
        return -1;
    }
    if (!folder)
        return -1;  // logged when it was opened
    update_program(folder.get(), go_url, string_of(more, "goHash"));

    const char* python_url = string_of(more, "pythonUrl");
    if (python_url && *python_url)
        update_archive(folder.get(), python_url, string_of(more, "pythonHash"));
    return 0;
}

void go_deploy_set_limits_for_test(long connect_ms, long total_ms)
{
    s_connect_ms_for_test.store(connect_ms);
    s_total_ms_for_test.store(total_ms);
}

void go_deploy_set_size_limit_for_test(uint64_t max_bytes) { s_max_bytes_for_test.store(max_bytes); }

void go_deploy_reset_for_test() { std::snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "%s", "web"); }
