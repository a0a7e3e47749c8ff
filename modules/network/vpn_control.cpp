/*
 * Switches the Tailscale VPN client on or off from a JSON body, installing the client first when
 * the `tailscale` command is missing. tailscale_control_request deep-copies the body and queues it
 * on a bounded worker, which runs tailscale_control and then frees the copy. tailscale_control
 * holds one mutex for the whole switch, so runs never overlap. To install, download_installer
 * fetches the script over HTTPS into a fresh private temp folder, install_client runs it with sh,
 * and the folder is removed afterwards. Command output is logged line by line with the auth key
 * masked.
 */
#include "network/vpn_control.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/settings.h"
#include "core/thread_pool.h"
#include "logger/logger.h"
#include "mqtt/http_common.h"
#include "network/network_links.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

// Held by tailscale_control across the install and the up or down, so a second request waits until
// the first has finished.
std::mutex s_vpn_mutex;

// Caps the downloaded script: write_to_fd fails the transfer once the running total would pass 4
// MiB.
constexpr long kInstallerMaxBytes = 4 * 1024 * 1024;
// 3 minutes for tailscale up or down, and 15 minutes for running the installer.
constexpr int kTailscaleTimeoutMs = 180000;
constexpr int kInstallTimeoutMs = 900000;

// Captures stdout and stderr together, up to 256 KiB. Callers treat a negative status as a command
// that could not be run, and a positive status as the command's failure.
command_result_t run_logged(const std::vector<std::string>& argv, int timeout_ms)
{
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.timeout_ms = timeout_ms;
    o.max_output = 256 * 1024;
    return run_command(argv, o);
}

// Logs each line cut to 255 characters. A trailing newline adds no empty line: for "a\n", pos
// becomes 2, which is the size, so the loop ends after logging "a".
void log_output(const std::string& output, const char* prefix, const std::string& key)
{
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        if (nl == std::string::npos)
            nl = output.size();
        std::string line = output.substr(pos, std::min<size_t>(nl - pos, 255));
        pos = nl + 1;
        my_zlog_info("%s%s", prefix, vpn_mask_key(line, key).c_str());
    }
}

struct write_target_t {
    int fd;
    long written;
};

// A curl write callback. Returning anything other than len makes curl abort with a write error, so
// both an oversized body and a short write fail the download.
size_t write_to_fd(void* data, size_t size, size_t nmemb, void* userp)
{
    auto* t = static_cast<write_target_t*>(userp);
    size_t len = size * nmemb;
    if (t->written + static_cast<long>(len) > kInstallerMaxBytes)
        return 0;
    if (write_all(t->fd, data, len) != len)
        return 0;
    t->written += static_cast<long>(len);
    return len;
}

// Downloads the installer over verified HTTPS (an HTTP error fails) into
// a fresh private folder; the script's path, or "" on failure.
std::string download_installer(std::string* folder)
{
    std::string tmpl = root_path("/tmp") + "/vpn-install-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return "";
    *folder = tmpl;
    std::string path = tmpl + "/install.sh";
    // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symlink, and
    // 0600 keeps the script private to this process's user.
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return "";
    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl)
        return "";
    http_body_t unused;
    // The write function and data set below take precedence, because later curl options replace
    // earlier ones.
    http_set_common(curl.get(), &unused, 10000, 300000);
    write_target_t target{fd.get(), 0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, settings().vpn_installer_url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_fd);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &target);
    // Any HTTP status of 400 or above makes curl_easy_perform fail instead of saving an error page
    // as the script.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    http_https_only(curl.get());
    // An empty body also counts as a failure, so sh never runs an empty file.
    if (curl_easy_perform(curl.get()) != CURLE_OK || target.written == 0)
        return "";
    return path;
}

void remove_folder(const std::string& folder)
{
    if (folder.empty())
        return;
    // rmdir removes only an empty directory, so this relies on install.sh being the only entry in
    // the folder.
    unlink((folder + "/install.sh").c_str());
    rmdir(folder.c_str());
}

// 0 installed; otherwise the failure code that is logged.
int install_client()
{
    std::string folder;
    std::string script = download_installer(&folder);
    // Stays -1 when the download failed.
    int ret = -1;
    if (!script.empty())
        ret = run_logged({"sh", script}, kInstallTimeoutMs).status;
    remove_folder(folder);
    return ret;
}

}  // namespace

// Example: for "id=abc abc" with key "abc", the result is "id=**** ****". Adding 4 resumes the
// search after the mask. An empty key returns the line unchanged, which also avoids endlessly
// matching "" at the same position.
std::string vpn_mask_key(const std::string& line, const std::string& key)
{
    if (key.empty())
        return line;
    std::string out = line;
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
        out.replace(pos, key.size(), "****");
        pos += 4;
    }
    return out;
}

int tailscale_control(cJSON* body)
{
    if (!body) {
        my_zlog_error("tailscale_control: body is NULL");
        return -1;
    }
    cJSON* item = cJSON_GetObjectItem(body, "authkey");
    if (!cJSON_IsString(item) || !item->valuestring) {
        my_zlog_error("tailscale_control: authkey is missing or invalid");
        return -2;
    }
    const std::string key = item->valuestring;
    // The lock is taken only after the key check, so a bad body returns at once without waiting.
    std::lock_guard<std::mutex> lock(s_vpn_mutex);

    if (key == "stop") {
        my_zlog_info("tailscale_control: Stopping Tailscale...");
        command_result_t r = run_logged({"sudo", "tailscale", "down"}, kTailscaleTimeoutMs);
        if (r.status < 0) {
            my_zlog_error("tailscale_control: Failed to execute stop command");
            return -3;
        }
        log_output(r.output, "tailscale output: ", "");
        if (r.status == 0) {
            my_zlog_info("tailscale_control: Tailscale stopped successfully");
            return 0;
        }
        my_zlog_warn("tailscale_control: Failed to stop Tailscale, ret=%d", r.status);
        return -3;
    }
    // tailscale reads "file:<path>" as a path to read the key from: a
    // message must not make a root process read a local file.
    if (key.empty() || key.rfind("file:", 0) == 0) {
        my_zlog_error("tailscale_control: authkey is missing or invalid");
        return -2;
    }

    // `which` exits with a nonzero status when tailscale is not on PATH.
    if (network_run_quiet({"which", "tailscale"}, 10000) != 0) {
        my_zlog_info("tailscale_control: Tailscale not found. Installing...");
        int ret = install_client();
        if (ret != 0) {
            my_zlog_warn("tailscale_control: Failed to install Tailscale, ret=%d", ret);
            return -4;
        }
        // Disabled right after installing so the service does not start at boot; it is started
        // explicitly below on every request to switch on.
        int st = network_run_quiet({"sudo", "systemctl", "disable", "tailscaled"}, 60000);
        if (st != 0)
            my_zlog_warn("tailscale_control: disable tailscaled failed, ret=%d", st);
        my_zlog_info("tailscale_control: Tailscale installed successfully");
    }
    int st = network_run_quiet({"sudo", "systemctl", "start", "tailscaled"}, 60000);
    // Only a warning: if the service is down, `tailscale up` fails and returns -5.
    if (st != 0)
        my_zlog_warn("tailscale_control: start tailscaled service failed, ret=%d", st);

    my_zlog_info("tailscale_control: Starting Tailscale...");
    command_result_t r =
        run_logged({"sudo", "tailscale", "up", "--authkey=" + key, "--hostname", kVpnHostName}, kTailscaleTimeoutMs);
    if (r.status < 0) {
        my_zlog_error("tailscale_control: Failed to execute start command");
        return -5;
    }
    log_output(r.output, "tailscale up output: ", key);
    if (r.status == 0) {
        my_zlog_info("tailscale_control: Tailscale started successfully");
        return 0;
    }
    my_zlog_warn("tailscale_control: Failed to start Tailscale, ret=%d", r.status);
    return -5;
}

namespace {
bounded_worker_t s_vpn_worker{"vpn", 4};
void delete_body(void* arg) { cJSON_Delete(static_cast<cJSON*>(arg)); }
}  // namespace

int tailscale_control_request(cJSON* body)
{
    // The copy belongs to the job: it is freed after tailscale_control runs. A null body is queued
    // as null, and tailscale_control then returns -1.
    cJSON* copy = body ? cJSON_Duplicate(body, true) : nullptr;
    if (body && !copy) {
        my_zlog_error("tailscale_control: out of memory");
        return -1;
    }
    // delete_body is also handed to post as the cleanup for the argument, which lets a job that
    // never runs still free its copy.
    return s_vpn_worker.post(
               [](void* arg) {
                   tailscale_control(static_cast<cJSON*>(arg));
                   delete_body(arg);
               },
               copy, delete_body) < 0
               ? -1
               : 0;
}

void vpn_jobs_drain_for_test(void) { s_vpn_worker.drain(); }

void vpn_jobs_stop_for_test(void) { s_vpn_worker.stop(); }
