#include "video/stream_mode/go_deploy.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json_ptr.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "mqtt/http_common.h"
#include "platform/command.h"
#include "platform/fileroot.h"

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

std::atomic<long> s_connect_ms_for_test{0};
std::atomic<long> s_total_ms_for_test{0};

size_t WriteFileCallback(void* contents, size_t size, size_t nmemb, void* userp)
{
    return std::fwrite(contents, 1, size * nmemb, static_cast<FILE*>(userp));
}

void https_only(CURL* curl)
{
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const char* string_of(const cJSON* obj, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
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
    if (run_status({"which", tool}) == 0)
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

// Downloads into a fresh file in the folder and checks it against the
// configured MD5: the path of that file, or "" (nothing left behind).
// The file in place is untouched until the caller renames over it.
std::string download_verified(const std::string& url, const char* hash, const std::string& dir, const char* name)
{
    std::string tmpl = dir + "/." + name + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        my_zlog_error("Failed to open file for writing: %s", tmpl.c_str());
        return "";
    }
    close(fd);
    std::string tmp = buf.data();
    if (download_file(url.c_str(), tmp.c_str()) != 0)
        return "";
    char got[33];
    if (calculate_file_hash(tmp.c_str(), got) != 0 || strcasecmp(got, hash) != 0) {
        my_zlog_error("Downloaded file hash mismatch. Local: %s, Cloud: %s", got, hash);
        unlink(tmp.c_str());
        return "";
    }
    return tmp;
}

// What a present file's hash says: 1 current, 0 stale or unreadable (logged).
int current(const std::string& path, const char* hash, bool archive)
{
    char local[33];
    if (calculate_file_hash(path.c_str(), local) != 0) {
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

void update_program(const std::string& dir, const char* url, const char* hash)
{
    const std::string exe = dir + "/" + kProgramName;
    if (!exists(exe)) {
        if (!hash) {
            // nothing to check a download against: nothing new is run
            my_zlog_warn("goHash is missing, kavel not downloaded");
            return;
        }
        my_zlog_info("kavel file not found, downloading...");
    } else if (!hash) {
        my_zlog_warn("goHash is missing, skipping hash check");
        chmod(exe.c_str(), kProgramMode);
        return;
    } else if (current(exe, hash, false)) {
        chmod(exe.c_str(), kProgramMode);
        return;
    }
    my_zlog_info("Downloading from: %s", url);
    std::string tmp = download_verified(url, hash, dir, kProgramName);
    // a rename never truncates a copy that is running
    if (tmp.empty() || chmod(tmp.c_str(), kProgramMode) != 0 || rename(tmp.c_str(), exe.c_str()) != 0) {
        if (!tmp.empty())
            unlink(tmp.c_str());
        my_zlog_error("Download failed.");
        return;
    }
    my_zlog_info("Download success.");
}

void update_archive(const std::string& dir, const char* url, const char* hash)
{
    const std::string archive = dir + "/" + kArchiveName;
    if (!exists(archive)) {
        if (!hash) {
            my_zlog_warn("pythonHash is missing, video_proxy.7z not downloaded");
            return;
        }
        my_zlog_info("video_proxy.7z not found, need download.");
    } else if (!hash) {
        my_zlog_warn("goHash missing for 7z check");
        return;
    } else if (current(archive, hash, true)) {
        return;
    }
    my_zlog_info("Downloading 7z from: %s", url);
    std::string tmp = download_verified(url, hash, dir, kArchiveName);
    if (tmp.empty()) {
        my_zlog_error("Download 7z failed.");
        return;
    }
    my_zlog_info("Download 7z success. Preparing to extract...");
    ensure_tool("7z", "p7zip-full");

    command_options_t quiet;
    quiet.capture_output = true;
    quiet.merge_stderr = true;
    quiet.max_output = 0;
    int rc = run_command({"7z", "x", tmp, "-o" + dir, "-p" + settings().kavel_archive_password, "-y"}, quiet).status;
    if (rc != 0) {
        // the archive only takes its place once unpacked, so the next
        // start fetches and unpacks it again
        unlink(tmp.c_str());
        my_zlog_error("Extraction failed with code: %d", rc);
        return;
    }
    if (chmod(tmp.c_str(), kArchiveMode) != 0 || rename(tmp.c_str(), archive.c_str()) != 0)
        unlink(tmp.c_str());
    my_zlog_info("Extraction success.");
}

}  // namespace

int calculate_file_hash(const char* path, char* out)
{
    out[0] = '\0';
    FILE* f = std::fopen(path, "rbe");
    if (!f)
        return -1;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        std::fclose(f);
        return -1;
    }
    unsigned char block[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        ok = ok && EVP_DigestUpdate(ctx, block, n) == 1;
    ok = ok && !std::ferror(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    std::fclose(f);
    if (!ok)
        return -1;
    for (unsigned i = 0; i < len; i++)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

int download_file(const char* url, const char* path)
{
    FILE* f = std::fopen(path, "wbe");
    if (!f) {
        my_zlog_error("Failed to open file for writing: %s", path);
        return -1;
    }
    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        std::fclose(f);
        unlink(path);
        my_zlog_error("Download failed: %s", "no transfer handle");
        return -1;
    }
    long connect_ms = s_connect_ms_for_test.load();
    long total_ms = s_total_ms_for_test.load();
    http_body_t unused;
    http_set_common(curl.get(), &unused, connect_ms > 0 ? connect_ms : kDownloadConnectMs,
                    total_ms > 0 ? total_ms : kDownloadTotalMs);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteFileCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, f);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    https_only(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kDownloadStallSeconds);

    CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    bool written = !std::ferror(f);
    written = std::fclose(f) == 0 && written;
    if (rc != CURLE_OK) {
        my_zlog_error("Download failed: %s", curl_easy_strerror(rc));
    } else if (status != 200) {
        // an error page is not the program
        my_zlog_error("Download failed: HTTP status %ld", status);
    } else if (!written) {
        my_zlog_error("Download failed: %s", std::strerror(errno));
    } else {
        return 0;
    }
    unlink(path);
    return -1;
}

int go_deploy_check_and_update()
{
    const std::string dir = root_path(settings_kavel_dir(settings()));
    if (!exists(dir) && mkdir(dir.c_str(), kFolderMode) != 0)
        my_zlog_error("Failed to create directory: %s", dir.c_str());
    chmod(dir.c_str(), kFolderMode);

    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        my_zlog_error("Failed to init curl");
        return -1;
    }
    const char* number = device_id_function();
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
    update_program(dir, go_url, string_of(more, "goHash"));

    const char* python_url = string_of(more, "pythonUrl");
    if (python_url && *python_url)
        update_archive(dir, python_url, string_of(more, "pythonHash"));
    return 0;
}

void go_deploy_set_limits_for_test(long connect_ms, long total_ms)
{
    s_connect_ms_for_test.store(connect_ms);
    s_total_ms_for_test.store(total_ms);
}

void go_deploy_reset_for_test() { std::snprintf(g_webrtc_mode, sizeof g_webrtc_mode, "%s", "web"); }
