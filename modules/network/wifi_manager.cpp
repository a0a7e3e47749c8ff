/*
 * Manages NetworkManager Wi-Fi profiles by running nmcli and by reading the keyfile folder
 * directly. Saved profiles are gathered from both sources and merged by name, and the oldest
 * keyfile time picks the profile that the save limit removes first. Public operations take the
 * recursive change lock and call one another while holding it, so a save can run the limit check,
 * which itself deletes. MQTT handlers pass their work to the single Wi-Fi worker, whose jobs run
 * the operation and publish a 3010 status or a 3003/3012 list. The current SSID has its own small
 * lock and is refreshed from nmcli on demand.
 */
#include "network/wifi_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "core/json_ptr.h"
#include "core/settings.h"
#include "core/thread_pool.h"
#include "logger/logger.h"
#include "network/network_links.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"

namespace {

// The same thread takes this lock again while already holding it. For example, wifi_saved_reply
// holds it and calls get_saved_wifi_list, and orange_pi_save_wifi calls enforce_saved_wifi_limit.
// A plain mutex would deadlock there.
std::recursive_mutex s_wifi_change_mutex;
// This lock guards only g_current_ssid. Readers of wifi_current_ssid therefore never wait behind a
// connect that holds the change lock for minutes.
std::mutex s_ssid_mutex;
std::string g_current_ssid;  // at most 127 characters; guarded by s_ssid_mutex

// The Wi-Fi worker: every MQTT Wi-Fi message runs here, never on a broker
// thread, since each takes the Wi-Fi lock that a connect holds for up to
// two minutes.
constexpr int kWifiQueueMax = 16;
// The refusal and drop callback passed to post answers a job that will never run. post_once lets a
// list request that is still waiting serve a second one.
bounded_worker_t s_wifi_worker{"wifi", kWifiQueueMax};

// Timeouts go to run_command, which kills the nmcli process group once the deadline passes.
// Connects get the longer value.
constexpr int kNmcliTimeoutMs = 30000;
constexpr int kNmcliConnectTimeoutMs = 120000;
// read_keyfile stops reading once the text reaches this size. It may overshoot by less than one
// 4096-byte buffer.
constexpr size_t kKeyfileMaxBytes = 64 * 1024;

const char* const kScanError = "{\"error\": \"无法执行扫描命令\"}";

// Output is always taken in, also where nobody reads it ("Connection ...
// successfully added" must not land on the controller's own output).
// quiet: its errors are dropped too ("2>/dev/null").
command_result_t nmcli(std::vector<std::string> args, int timeout_ms = kNmcliTimeoutMs, bool quiet = false)
{
    // The program name becomes argv[0], and run_command resolves it from PATH. Arguments reach
    // nmcli one by one with no shell, so SSIDs with spaces need no quoting.
    args.insert(args.begin(), "nmcli");
    command_options_t o;
    o.capture_output = true;
    o.quiet = quiet;
    o.timeout_ms = timeout_ms;
    // Output past 256 KiB is read and discarded, so a huge listing cannot grow memory without
    // bound.
    o.max_output = 256 * 1024;
    return run_command(args, o);
}

// Splits on '\n' and drops a trailing '\r' from each line. For example, "a\r\n\nb" gives {"a", "",
// "b"}. A final newline adds no empty line, because pos then equals the size and the loop ends.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(std::move(line));
        pos = nl + 1;
    }
    return out;
}

// nmcli names the Wi-Fi type either way, depending on the command and its version of output, so
// both spellings count.
bool is_wifi_type(const std::string& t) { return t == "802-11-wireless" || t == "wifi"; }

const std::string& default_ssid() { return settings().wifi_default_ssid; }

void set_current_ssid(const std::string& v)
{
    std::lock_guard<std::mutex> lock(s_ssid_mutex);
    // Longer SSIDs are cut to their first 127 bytes.
    g_current_ssid = v.substr(0, 127);
}

// --- keyfiles ---

struct keyfile_t {
    // Each has_ flag marks that the first matching line has been taken, so later id= or psk= lines
    // are ignored.
    bool wifi = false;
    bool has_id = false;
    std::string id;
    bool has_psk = false;
    std::string psk;
    int64_t mtime = 0;
};

unique_fd open_keyfile_dir()
{
    // The directory fd anchors every later openat, fstatat and unlinkat, so all names resolve
    // inside this one folder.
    return unique_fd(open(root_path(kWifiKeyfileDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Reads one keyfile without following a link; false when it is no regular
// file or cannot be read.
bool read_keyfile(int dirfd, const char* name, keyfile_t* out)
{
    // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps the open from hanging on a FIFO before
    // fstat rejects it.
    unique_fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    // A read error (n < 0) also ends the loop. Whatever text was gathered is still parsed, and the
    // call returns true.
    while (text.size() < kKeyfileMaxBytes && (n = read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    out->mtime = st.st_mtime;
    for (const std::string& line : lines_of(text)) {
        if (line == "type=wifi" || line == "type=802-11-wireless")
            out->wifi = true;
        // This is a prefix test: rfind starting at 0 matches only at the start of the line.
        if (!out->has_id && line.rfind("id=", 0) == 0) {
            out->has_id = true;
            out->id = line.substr(3);
        }
        // "psk=" is searched anywhere in the line, not only at its start. The value is cut to
        // kWifiValueMax bytes.
        size_t p = line.find("psk=");
        if (!out->has_psk && p != std::string::npos) {
            out->has_psk = true;
            out->psk = line.substr(p + 4, kWifiValueMax);
        }
    }
    return true;
}

template <typename F>
void for_each_keyfile(int dirfd, F fn)
{
    // fdopendir takes over the fd it gets and closedir closes it. Passing a duplicate leaves dirfd
    // open for the caller's openat calls inside fn.
    int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0)
        return;
    DIR* d = fdopendir(dup_fd);
    if (!d) {
        close(dup_fd);
        return;
    }
    while (dirent* e = readdir(d)) {
        // DT_UNKNOWN passes because some filesystems report no type here. The callers check
        // S_ISREG after opening.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)
            continue;
        // This is a substring test, so a name such as "x.nmconnection.bak" also passes.
        if (!strstr(e->d_name, ".nmconnection"))
            continue;
        // The callback returns false to stop the walk early.
        if (!fn(e->d_name))
            break;
    }
    closedir(d);
}

// Rejecting '/' keeps the name from reaching outside the keyfile folder when ".nmconnection" is
// appended.
bool plain_file_name(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

// Oldest modification time among the profile's own keyfile and the files
// named after it followed by '-' or '.'; 0 when there is none.
int64_t profile_time_from_disk(const std::string& name)
{
    if (!plain_file_name(name))
        return 0;
    unique_fd dir = open_keyfile_dir();
    if (!dir)
        return 0;
    int64_t oldest = 0;
    auto consider = [&](const char* fname) {
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW, a link is examined as a link, so it fails S_ISREG and is
        // skipped.
        if (fstatat(dir.get(), fname, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            if (oldest == 0 || st.st_mtime < oldest)
                oldest = st.st_mtime;
    };
    consider((name + ".nmconnection").c_str());
    // For "Home", files such as "Home-1.nmconnection" or "Home.nmconnection.bak" count.
    // "Home.nmconnection" was already considered above and is skipped here, and so is
    // "Home2.nmconnection".
    for_each_keyfile(dir.get(), [&](const char* fname) {
        std::string_view f(fname);
        if (f.size() > name.size() + 1 && f.substr(0, name.size()) == name &&
            (f[name.size()] == '-' || f[name.size()] == '.') && f != name + ".nmconnection")
            consider(fname);
        return true;
    });
    return oldest;
}

// Deletes the Wi-Fi keyfiles of exactly this profile: its own file and any
// other whose id= names it. A keyfile of another type or another profile
// ("Home-5G" when "Home" goes) stays. True when one was deleted.
bool remove_profile_keyfiles(const std::string& name)
{
    if (!plain_file_name(name))
        return false;
    unique_fd dir = open_keyfile_dir();
    if (!dir)
        return false;
    bool removed = false;
    auto remove_if_ours = [&](const char* fname) {
        keyfile_t k;
        // A file is removed only if it parses as a Wi-Fi keyfile whose id= equals the name
        // exactly.
        if (read_keyfile(dir.get(), fname, &k) && k.wifi && k.has_id && k.id == name &&
            unlinkat(dir.get(), fname, 0) == 0)
            removed = true;
    };
    const std::string own = name + ".nmconnection";
    // The profile's own file is tried first. The walk then skips it, so it is never read twice.
    remove_if_ours(own.c_str());
    for_each_keyfile(dir.get(), [&](const char* fname) {
        if (own != fname)
            remove_if_ours(fname);
        return true;
    });
    return removed;
}

// Mode 0600 on the profile's keyfiles (they hold the password).
void protect_profile_keyfiles(const std::string& name)
{
    if (!plain_file_name(name))
        return;
    unique_fd dir = open_keyfile_dir();
    if (!dir)
        return;
    auto chmod_file = [&](const char* fname) {
        // The mode is changed through the opened fd, so it lands on the same regular file that
        // fstat checked, never on a link target.
        unique_fd fd(openat(dir.get(), fname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            fchmod(fd.get(), 0600);
    };
    const std::string own = name + ".nmconnection";
    chmod_file(own.c_str());
    for_each_keyfile(dir.get(), [&](const char* fname) {
        keyfile_t k;
        // Unlike removal, this matches any keyfile whose id names the profile, without checking
        // for a Wi-Fi type.
        if (own != fname && read_keyfile(dir.get(), fname, &k) && k.has_id && k.id == name)
            chmod_file(fname);
        return true;
    });
}

// The password in the profile's own keyfile; false when unreadable.
bool read_profile_password(const std::string& name, std::string* out)
{
    if (!plain_file_name(name))
        return false;
    unique_fd dir = open_keyfile_dir();
    keyfile_t k;
    // Only the profile's own "<name>.nmconnection" file is read. A keyfile named otherwise that
    // carries this id is not searched.
    if (!dir || !read_keyfile(dir.get(), (name + ".nmconnection").c_str(), &k) || !k.has_psk)
        return false;
    *out = k.psk;
    return true;
}

// --- nmcli tables ---

// Rows of "nmcli -t -f FIELDS connection show"; empty when nmcli fails.
std::vector<std::vector<std::string>> connection_table(const char* fields)
{
    std::vector<std::vector<std::string>> rows;
    // In terse mode, fields are joined by ':' and any ':' or '\' inside a value is escaped, which
    // wifi_split_terse undoes.
    command_result_t r = nmcli({"-t", "-f", fields, "connection", "show"});
    if (r.status != 0)
        return rows;
    for (const std::string& line : lines_of(r.output))
        if (!line.empty())
            rows.push_back(wifi_split_terse(line));
    return rows;
}

// Deletes every Wi-Fi profile of this name by its UUID, so that a wired
// profile of the same name (or one whose UUID is the name) is never hit.
// 0 when the first delete succeeded.
int nmcli_delete_wifi_profile(const std::string& name)
{
    // Rows are filtered by exact name and Wi-Fi type. With no matching row, first stays -1.
    int first = -1;
    int runs = 0;
    for (const auto& row : connection_table("NAME,UUID,TYPE")) {
        if (row.size() < 3 || row[0] != name || !is_wifi_type(row[2]) || row[1].empty())
            continue;
        // quiet drops nmcli's error text. The UUID, not the name, selects the row.
        int st = nmcli({"connection", "delete", "uuid", row[1]}, kNmcliTimeoutMs, true).status;
        // Only the first delete's status is reported: 0, a positive exit code, or -1 when nmcli
        // could not run.
        if (runs++ == 0)
            first = st == 0 ? 0 : (st < 0 ? -1 : st);
        // A failed delete stops the loop, as does reaching 8 deletes. For example, two Wi-Fi rows
        // named "Home" are both deleted when the first delete succeeds.
        if (st != 0 || runs >= 8)
            break;
    }
    return first;
}

// validate_wifi_credentials uses this set to refuse SSIDs and passwords that contain any of these
// characters.
bool has_bad_char(const char* s) { return strpbrk(s, "\"`$|;\\") != nullptr; }

struct wifi_job_t {
    std::string ssid;
    std::string password;
    // drop_job publishes this value; the workers choose their own status from the operation's
    // result.
    int failed;  // the 3010 status when the job cannot be queued or is dropped
};

void publish_3010(int status)
{
    // The reply is {"body":{"wifi_status":n},"head":{"message_type":3010}}.
    json_ptr root(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON_AddNumberToObject(body, "wifi_status", status);
    cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
    cJSON_AddNumberToObject(head, "message_type", 3010);
    char* text = cJSON_PrintUnformatted(root.get());
    if (text) {
        network_publish_reply(text);
        cJSON_free(text);
    }
}

void wifi_save_worker(void* arg)
{
    // The worker owns the job that device_wifi_rec_sava allocated, and the unique_ptr frees it
    // when the function returns.
    std::unique_ptr<wifi_job_t> job(static_cast<wifi_job_t*>(arg));
    int rc = orange_pi_save_wifi(job->ssid.c_str(), job->password.c_str());
    publish_3010(rc == 0 ? WIFI_SAVED : WIFI_SAVE_FAILED);
}

void wifi_delete_worker(void* arg)
{
    std::unique_ptr<wifi_job_t> job(static_cast<wifi_job_t*>(arg));
    // 0 means deleted and -2 means the default network. Every other result, including -3 for a
    // profile in use, is reported as a failed delete.
    int rc = device_wifi_delete_saved_profile(job->ssid.c_str());
    if (rc == 0) {
        my_zlog_info("删除成功");
        publish_3010(WIFI_DELETED);
    } else if (rc == -2) {
        publish_3010(WIFI_DELETE_DEFAULT);
    } else {
        my_zlog_info("删除失败");
        publish_3010(WIFI_DELETE_FAILED);
    }
}

// A job that will not run (refused, or dropped from a full queue) is still
// answered.
void drop_job(void* arg)
{
    // The job is freed here as well, so a dropped job leaks nothing.
    std::unique_ptr<wifi_job_t> job(static_cast<wifi_job_t*>(arg));
    publish_3010(job->failed);
}

// 0 queued; -1 with the job answered and freed.
int submit_wifi_task(void (*fn)(void*), wifi_job_t* job, const char* label)
{
    if (s_wifi_worker.post(fn, job, drop_job) < 0) {
        my_zlog_error("%s: thread_pool_add_task failed", label);
        return -1;
    }
    return 0;
}

// "wifi_ssid" and friends: key case ignored.
const char* body_string(cJSON* body, const char* key)
{
    // A null body or a missing key yields nullptr.
    cJSON* v = body ? cJSON_GetObjectItem(body, key) : nullptr;
    // A value that is not a string, such as a number, yields nullptr as well.
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : nullptr;
}

void publish_list_reply(int type, const std::string& current, cJSON* list)
{
    json_ptr root(cJSON_CreateObject());
    cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
    cJSON_AddStringToObject(body, "current_connected", current.c_str());
    // The array becomes part of root, so it is freed along with root and must not be used after
    // this call.
    cJSON_AddItemToObject(body, "available_wifi", list);
    cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
    cJSON_AddNumberToObject(head, "message_type", type);
    char* text = cJSON_Print(root.get());
    if (text) {
        network_publish_reply(text);
        cJSON_free(text);
    }
}

}  // namespace

std::recursive_mutex& wifi_change_mutex(void) { return s_wifi_change_mutex; }

// Example: "a\:b:c" gives {"a:b", "c"}, and "x\\y" gives {"x\y"}. A backslash before any other
// character is kept as it is. An empty line gives one empty field.
std::vector<std::string> wifi_split_terse(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string get_current_wifi(void)
{
    // Clearing first means a failed nmcli run or no active row leaves "" as the current SSID.
    set_current_ssid("");
    command_result_t r = nmcli({"-t", "-f", "ACTIVE,SSID", "dev", "wifi"});
    if (r.status < 0) {
        my_zlog_error("%s", kScanError);
        return "";
    }
    for (const std::string& line : lines_of(r.output)) {
        // Each row is cut to 255 bytes before it is split.
        std::vector<std::string> f = wifi_split_terse(line.substr(0, 255));
        if (f.size() < 2 || f[0] != "yes")
            continue;
        std::string ssid = f[1];
        // Extra fields come only from unescaped colons, so joining them back with ':' restores the
        // whole SSID.
        for (size_t i = 2; i < f.size(); i++)
            ssid += ":" + f[i];
        // An active row with an empty SSID is passed over, and the search continues.
        if (ssid.empty())
            continue;
        set_current_ssid(ssid);
        break;
    }
    // The value is read back under the SSID lock rather than returned from a local copy.
    return wifi_current_ssid();
}

std::string wifi_current_ssid(void)
{
    std::lock_guard<std::mutex> lock(s_ssid_mutex);
    return g_current_ssid;
}

std::vector<wifi_scan_entry_t> wifi_parse_scan(const std::string& output)
{
    std::vector<wifi_scan_entry_t> entries;
    for (const std::string& raw : lines_of(output)) {
        // Rows of hidden networks start with ':'. For ":40" the search starts at '4', finds no
        // further colon, and the row is skipped.
        size_t start = raw.find_first_not_of(':');
        if (start == std::string::npos)
            continue;
        size_t colon = raw.find(':', start);
        // A row ending in its first colon has no signal and is skipped. For example, "Home:72"
        // gives ssid "Home" and signal 72.
        if (colon == std::string::npos || colon + 1 >= raw.size())
            continue;
        std::string ssid = raw.substr(start, colon - start).substr(0, 127);
        // A signal that does not parse becomes 0 through strtol.
        int32_t signal = static_cast<int32_t>(strtol(raw.c_str() + colon + 1, nullptr, 10));
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const wifi_scan_entry_t& e) { return e.ssid == ssid; });
        // A repeated SSID, as from several access points, keeps its strongest signal. Past
        // kWifiScanMax distinct SSIDs, new ones are dropped.
        if (it != entries.end()) {
            if (signal > it->signal)
                it->signal = signal;
        } else if (entries.size() < kWifiScanMax) {
            entries.push_back({ssid, signal});
        }
    }
    // stable_sort keeps first-seen order among entries with equal signal.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const wifi_scan_entry_t& a, const wifi_scan_entry_t& b) { return a.signal > b.signal; });
    return entries;
}

void wifi_scan_reply(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    // The current SSID is refreshed before the list, so the reply and wifi_current_ssid agree.
    std::string current = get_current_wifi();
    command_result_t r = nmcli({"-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"});
    // Only a run that could not start or be waited for gives up. A non-zero exit is still parsed.
    if (r.status < 0) {
        my_zlog_error("%s", kScanError);
        return;
    }
    cJSON* list = cJSON_CreateArray();
    for (const wifi_scan_entry_t& e : wifi_parse_scan(r.output)) {
        // Networks below signal 50 are left out of the reply.
        if (e.signal < 50)
            continue;
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "ssid", e.ssid.c_str());
        cJSON_AddNumberToObject(o, "strength", e.signal);
        cJSON_AddItemToArray(list, o);
    }
    publish_list_reply(3003, current, list);
}

std::vector<wifi_saved_entry_t> collect_saved_wifi_entries(void)
{
    std::vector<wifi_saved_entry_t> from_files;
    unique_fd dir = open_keyfile_dir();
    if (!dir) {
        my_zlog_error("无法打开NetworkManager配置目录");
    } else {
        // First source: Wi-Fi keyfiles with a non-empty id, keeping the oldest mtime per name.
        for_each_keyfile(dir.get(), [&](const char* fname) {
            keyfile_t k;
            if (!read_keyfile(dir.get(), fname, &k) || !k.wifi || !k.has_id || k.id.empty())
                return true;
            std::string name = k.id.substr(0, kWifiValueMax);
            auto it = std::find_if(from_files.begin(), from_files.end(),
                                   [&](const wifi_saved_entry_t& e) { return e.name == name; });
            if (it != from_files.end()) {
                if (k.mtime < it->time)
                    it->time = k.mtime;
            } else {
                from_files.push_back({name, k.mtime});
            }
            // Returning false ends the walk once kWifiListMax names are gathered.
            return from_files.size() < static_cast<size_t>(kWifiListMax);
        });
    }

    std::vector<wifi_saved_entry_t> from_nmcli;
    // Second source: nmcli Wi-Fi rows, each timed from its keyfiles on disk (0 when none is
    // found).
    for (const auto& row : connection_table("NAME,TYPE")) {
        if (row.size() < 2 || row[0].empty() || !is_wifi_type(row[1]))
            continue;
        std::string name = row[0].substr(0, kWifiValueMax);
        if (std::none_of(from_nmcli.begin(), from_nmcli.end(),
                         [&](const wifi_saved_entry_t& e) { return e.name == name; }) &&
            from_nmcli.size() < static_cast<size_t>(kWifiListMax))
            from_nmcli.push_back({name, profile_time_from_disk(name)});
    }

    std::vector<wifi_saved_entry_t> list;
    // Keyfile entries merge first, then nmcli entries. A zero time is looked up on disk again, and
    // the smallest non-zero time wins. For example, Home at 100 from files and at 90 from nmcli
    // ends as 90.
    auto merge = [&](const wifi_saved_entry_t& e) {
        auto it = std::find_if(list.begin(), list.end(), [&](const wifi_saved_entry_t& x) { return x.name == e.name; });
        int64_t t = e.time == 0 ? profile_time_from_disk(e.name) : e.time;
        if (it != list.end()) {
            if (t != 0 && (it->time == 0 || it->time > t))
                it->time = t;
        } else if (list.size() < static_cast<size_t>(kWifiListMax)) {
            list.push_back({e.name, t});
        }
    };
    for (const auto& e : from_files)
        merge(e);
    for (const auto& e : from_nmcli)
        merge(e);
    return list;
}

int get_saved_wifi_list(std::string* names, int max)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    int n = 0;
    for (const auto& e : collect_saved_wifi_entries()) {
        // The list is capped by both max and kWifiListMax, so names needs room for the smaller of
        // the two.
        if (n >= max || n >= kWifiListMax)
            break;
        names[n++] = e.name;
    }
    return n;
}

bool wifi_profile_is_in_use(const std::string& name)
{
    if (name.empty())
        return false;
    // The device's GENERAL.CONNECTION is the name of its active profile, or "--" when it has none.
    command_result_t r = nmcli({"-t", "-f", "GENERAL.CONNECTION", "dev", "show", kWifiInterface});
    if (r.status == 0) {
        for (const std::string& line : lines_of(r.output)) {
            if (line.rfind("GENERAL.CONNECTION:", 0) != 0)
                continue;
            std::vector<std::string> f = wifi_split_terse(line);
            std::string v = f.size() >= 2 ? f[1] : "";
            for (size_t i = 2; i < f.size(); i++)
                v += ":" + f[i];
            if (!v.empty() && v != "--" && v == name)
                return true;
            // Only the first GENERAL.CONNECTION line is examined.
            break;
        }
    }
    // This fallback uses the SSID as last refreshed, so callers such as enforce_saved_wifi_limit
    // refresh it first.
    if (wifi_current_ssid() == name)
        return true;
    // The first Wi-Fi row with this name decides: a non-empty DEVICE column counts as in use.
    for (const auto& row : connection_table("NAME,DEVICE,TYPE")) {
        if (row.size() >= 3 && row[0] == name && is_wifi_type(row[2]))
            return !row[1].empty();
    }
    return false;
}

bool wifi_connection_exists(const std::string& name)
{
    // Names come from keyfiles or from nmcli. A direct nmcli lookup follows as a last check.
    for (const auto& e : collect_saved_wifi_entries())
        if (e.name == name)
            return true;
    if (name.empty())
        return false;
    for (const auto& row : connection_table("NAME,TYPE"))
        if (row.size() >= 2 && row[0] == name && is_wifi_type(row[1]))
            return true;
    return false;
}

int enforce_saved_wifi_limit(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    // Each pass deletes at most one profile and then recounts from scratch. 32 passes bound the
    // loop.
    for (int pass = 0; pass < 32; pass++) {
        // Refreshes the current SSID so the fallback in wifi_profile_is_in_use sees the live
        // value.
        get_current_wifi();
        std::vector<wifi_saved_entry_t> list = collect_saved_wifi_entries();
        int count = 0;
        for (const auto& e : list)
            if (e.name != default_ssid())
                count++;
        // The check runs before a new profile is added. With limit 10, a count of 9 returns at
        // once, and a count of 10 deletes one to leave room.
        if (count < kWifiSavedLimit)
            return 0;
        const wifi_saved_entry_t* oldest = nullptr;
        // The default network and any profile in use are never chosen. An unknown time of 0 sorts
        // as the oldest.
        for (const auto& e : list) {
            if (e.name == default_ssid() || wifi_profile_is_in_use(e.name))
                continue;
            if (!oldest || e.time < oldest->time)
                oldest = &e;
        }
        if (!oldest) {
            my_zlog_error("非默认WiFi已满%d个，且无未在用的配置可删(当前非默认%d个)", kWifiSavedLimit, count);
            return -1;
        }
        const std::string name = oldest->name;
        if (wifi_profile_is_in_use(name)) {
            my_zlog_warn("WiFi %s 正在使用，跳过删除", name.c_str());
            my_zlog_warn("最旧WiFi %s 正在使用，尝试删除下一旧配置", name.c_str());
            continue;
        }
        // Both the keyfiles and the nmcli profile are removed, and success of either one counts.
        bool files = remove_profile_keyfiles(name);
        int rc = nmcli_delete_wifi_profile(name);
        if (files || rc == 0) {
            my_zlog_info("非默认WiFi已满%d个，删除最旧未使用配置: %s", kWifiSavedLimit, name.c_str());
            continue;
        }
        my_zlog_error("删除WiFi失败(文件rc=%d, nmcli rc=%d): %s", -1, -1, name.c_str());
        my_zlog_error("删除最旧未使用WiFi失败: %s (rc=%d)", name.c_str(), -1);
        return -1;
    }
    my_zlog_error("非默认WiFi自动清理超过最大轮次");
    return -1;
}

int validate_wifi_credentials(const char* ssid, const char* password)
{
    // Both values must be non-empty. Lengths are in bytes, so a multibyte SSID reaches 63 sooner
    // than its character count suggests.
    if (!ssid || !*ssid || !password || !*password) {
        my_zlog_error("SSID或密码为空");
        return -1;
    }
    if (strlen(ssid) > kWifiValueMax) {
        my_zlog_error("SSID过长");
        return -1;
    }
    if (strlen(password) > kWifiValueMax) {
        my_zlog_error("WiFi密码过长");
        return -1;
    }
    if (has_bad_char(ssid) || has_bad_char(password)) {
        my_zlog_error("WiFi凭据含非法字符");
        return -1;
    }
    return 0;
}

int orange_pi_save_wifi(const char* ssid, const char* password)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    auto fail = [&]() {
        my_zlog_error("[ERROR] 保存配置失败: %s", ssid ? ssid : "");
        return -1;
    };
    if (validate_wifi_credentials(ssid, password) != 0)
        return fail();
    const std::string s(ssid);
    bool exists = wifi_connection_exists(s);
    // Only a new name that is not the default network is checked against the limit.
    if (!exists && s != default_ssid() && enforce_saved_wifi_limit() != 0)
        return fail();
    if (!exists) {
        // The profile name equals the SSID, which every later lookup by name depends on.
        int rc = nmcli({"connection", "add", "type", "wifi", "con-name", s, "ifname", kWifiInterface, "ssid", s}).status;
        if (rc != 0) {
            my_zlog_error("nmcli add 失败: %s (ret=%d)", ssid, rc);
            return fail();
        }
    }
    // This also runs for an existing profile, replacing its password. Autoconnect is turned off,
    // so the profile is only used when a connect asks for it.
    int rc = nmcli({"connection", "modify", "id", s, "connection.autoconnect", "no", "wifi-sec.key-mgmt", "wpa-psk",
                    "wifi-sec.psk", password})
                 .status;
    if (rc != 0) {
        my_zlog_error("nmcli modify 失败: %s (ret=%d)", ssid, rc);
        return fail();
    }
    // Modes are tightened after modify, because nmcli writes the keyfile during add and modify.
    protect_profile_keyfiles(s);
    my_zlog_info("[SUCCESS] 已保存WiFi配置: %s", ssid);
    return 0;
}

int orange_pi_connect_wifi(const char* ssid, const char* password)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    if (!ssid || !*ssid)
        return -1;
    // Without a password, nmcli connects using the saved profile or treats the network as open.
    bool with_password = password && *password;
    if (with_password) {
        if (validate_wifi_credentials(ssid, password) != 0)
            return -1;
    } else if (strlen(ssid) > kWifiValueMax || has_bad_char(ssid)) {
        my_zlog_error("SSID无效");
        return -1;
    }
    const std::string s(ssid);
    if (!wifi_connection_exists(s) && s != default_ssid() && enforce_saved_wifi_limit() != 0)
        return -1;
    std::vector<std::string> args = {"device", "wifi", "connect", s};
    if (with_password) {
        args.push_back("password");
        args.push_back(password);
    }
    // Waits up to 120 s while holding the change lock, so other Wi-Fi work queues behind it.
    int rc = nmcli(args, kNmcliConnectTimeoutMs).status;
    if (rc == 0) {
        my_zlog_info("[SUCCESS] 已连接WiFi: %s", ssid);
        return 0;
    }
    my_zlog_error("nmcli connect 失败: %s (ret=%d)", ssid, rc);
    return -1;
}

int device_wifi_delete_saved_profile(const char* name_in)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    if (!name_in || !*name_in)
        return -1;
    const std::string name(name_in);
    // Returns -2 for the default network, -3 for a profile in use, and -1 for any other refusal or
    // failure.
    if (name == default_ssid()) {
        my_zlog_warn("默认WiFi %s 不允许删除", name_in);
        return -2;
    }
    if (wifi_profile_is_in_use(name)) {
        my_zlog_warn("WiFi %s 正在使用，跳过删除", name_in);
        return -3;
    }
    // Only saved Wi-Fi profiles go: a wired or VPN profile of that name is
    // never touched, nor anything when the name is not saved at all.
    if (!wifi_connection_exists(name)) {
        my_zlog_error("删除WiFi失败(文件rc=%d, nmcli rc=%d): %s", -1, -1, name_in);
        return -1;
    }
    // Either step succeeding counts as deleted.
    bool files = remove_profile_keyfiles(name);
    int rc = nmcli_delete_wifi_profile(name);
    if (!files && rc != 0) {
        my_zlog_error("删除WiFi失败(文件rc=%d, nmcli rc=%d): %s", -1, rc, name_in);
        return -1;
    }
    return 0;
}

void wifi_saved_reply(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    std::string current = get_current_wifi();
    // Fixed room for kWifiListMax names, matching the cap in get_saved_wifi_list.
    std::string names[kWifiListMax];
    int n = get_saved_wifi_list(names, kWifiListMax);
    cJSON* list = cJSON_CreateArray();
    if (!list) {
        my_zlog_error("读取已保存WiFi配置失败");
        return;
    }
    for (int i = 0; i < n; i++) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "ssid", names[i].c_str());
        cJSON_AddItemToArray(list, o);
    }
    publish_list_reply(3012, current, list);
}

cJSON* app_wifi_list_query(void)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    get_current_wifi();
    cJSON* arr = cJSON_CreateArray();
    if (!arr)
        return nullptr;
    for (const auto& e : collect_saved_wifi_entries()) {
        std::string password;
        // The password comes from the profile's own keyfile. The default network falls back to the
        // setting, and any other profile to "".
        if (!read_profile_password(e.name, &password))
            password = e.name == default_ssid() ? settings().wifi_default_password : "";
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "ssid", e.name.c_str());
        cJSON_AddStringToObject(o, "password", password.c_str());
        cJSON_AddBoolToObject(o, "active", wifi_profile_is_in_use(e.name));
        cJSON_AddBoolToObject(o, "protected", e.name == default_ssid());
        cJSON_AddItemToArray(arr, o);
    }
    return arr;
}

int app_wifi_switch(const char* ssid)
{
    std::lock_guard<std::recursive_mutex> lock(s_wifi_change_mutex);
    if (!ssid || !*ssid)
        return -1;
    const std::string s(ssid);
    bool saved = false;
    // Only saved names can be switched to; an unknown SSID returns -1 without running nmcli.
    for (const auto& e : collect_saved_wifi_entries())
        if (e.name == s)
            saved = true;
    if (!saved)
        return -1;
    std::string password;
    // Only the default network falls back to the password in the settings.
    if (!read_profile_password(s, &password) && s == default_ssid())
        password = settings().wifi_default_password;
    // An empty password becomes nullptr, so the connect relies on the saved profile.
    if (orange_pi_connect_wifi(ssid, password.empty() ? nullptr : password.c_str()) == 0)
        return 0;
    my_zlog_error("app_wifi_switch: WiFi 已保存但连接失败 SSID=%s", ssid);
    // -2 means the network is saved but the connect failed, which differs from -1 for an unsaved
    // or empty name.
    return -2;
}

int app_wifi_delete(const char* ssid)
{
    if (!ssid || !*ssid)
        return -1;
    // Checked before locking. Every other failure, including -3 for in use, collapses to -1.
    if (default_ssid() == ssid)
        return -2;
    return device_wifi_delete_saved_profile(ssid) == 0 ? 0 : -1;
}

void device_wifi_rec_sava(cJSON* body)
{
    const char* ssid = body_string(body, "wifi_ssid");
    const char* password = body_string(body, "wifi_password");
    // A missing field gets no reply at all.
    if (!ssid || !password)
        return;
    // Whole values: one over the limit must be refused, not cut and saved.
    auto* job = new (std::nothrow) wifi_job_t{ssid, password, WIFI_SAVE_FAILED};
    // A failed allocation is answered here directly, since no job exists to carry the status.
    if (!job)
        publish_3010(WIFI_SAVE_FAILED);
    else
        submit_wifi_task(wifi_save_worker, job, "save wifi");
}

void device_wifi_rec_delete(cJSON* body)
{
    const char* ssid = body_string(body, "wifi_ssid");
    // A missing SSID gets no reply.
    if (!ssid)
        return;
    auto* job = new (std::nothrow) wifi_job_t{ssid, "", WIFI_DELETE_FAILED};
    if (!job)
        publish_3010(WIFI_DELETE_FAILED);
    else
        submit_wifi_task(wifi_delete_worker, job, "delete wifi");
}

// One scan answers the 2003s that wait one after another, as one list of
// saved networks answers such 2007s; one sent after a save or a delete
// waits for it (its list must show it).
void scan_wifi_json(void)
{
    // The lambda captures nothing, so it converts to a plain function pointer. The null argument
    // is unused.
    s_wifi_worker.post_once([](void*) { wifi_scan_reply(); }, nullptr);
}

void device_send_saved_wifi(void)
{
    s_wifi_worker.post_once([](void*) { wifi_saved_reply(); }, nullptr);
}

// Waits until the queued jobs have run, so a test sees their replies.
void wifi_jobs_drain_for_test(void) { s_wifi_worker.drain(); }

// Stops the worker; jobs still waiting are dropped.
void wifi_jobs_stop_for_test(void) { s_wifi_worker.stop(); }
