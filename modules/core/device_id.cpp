#include "core/device_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/timeutil.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/nofollow.h"
#include "platform/unique_file.h"
#include "platform/utf8.h"

namespace {

constexpr const char* kInstallDir = "/home/orangepi/car/master";
constexpr const char* kDeviceIdName = "Deviceld.txt";
constexpr const char* kBackupDir = "/home/orangepi/car/master/deviceback";
constexpr const char* kVersionName = "version.conf";
constexpr const char* kPlaceholderNumber = "00000000000000";
constexpr size_t kNumberLength = 14;

// The known type codes, in the order of the lookup table's values.
constexpr const char* s_device_codes[] = {
    "0101", "0102", "0103", "0104", "0105", "0106", "0107", "0202", "0203", "0204", "0206",
    "0207", "0301", "0302", "0401", "0403", "0404", "0405", "0406", "0501", "0502",
};
constexpr int kCodeCount = sizeof s_device_codes / sizeof s_device_codes[0];

char s_device_no[30];
bool s_device_name_exists = false;  // true: no device type was found
char s_topic_app2dev[23];
char s_topic_dev2app[23];
char s_topic_ser2dev[23];
char s_topic_pure[15];
char s_version[30] = "unknown";
device_init_fn_t s_device_init = nullptr;

// --- the code lookup: a chained hash table of 10 buckets ---------------------

struct hash_node_t {
    char key[8];
    int value;
    hash_node_t* next;
};

struct hash_table_t {
    hash_node_t* buckets[10];
    ~hash_table_t()
    {
        for (hash_node_t* n : buckets)
            while (n) {
                hash_node_t* next = n->next;
                delete n;
                n = next;
            }
    }
};

// Lives for the rest of the run; replaced when the step runs again.
std::unique_ptr<hash_table_t> s_code_table;

unsigned hash(const char* key)
{
    unsigned h = 0;
    for (const char* p = key; *p; p++)
        h = h * 32 + static_cast<unsigned char>(*p);
    return h % 10;
}

hash_table_t* createHashTable()
{
    auto* t = new (std::nothrow) hash_table_t{};
    return t;
}

bool insert(hash_table_t* t, const char* key, int value)
{
    auto* n = new (std::nothrow) hash_node_t{};
    if (!n)
        return false;
    snprintf(n->key, sizeof n->key, "%s", key);
    n->value = value;
    unsigned b = hash(key);
    n->next = t->buckets[b];
    t->buckets[b] = n;
    return true;
}

int find(const hash_table_t* t, const char* key)
{
    for (const hash_node_t* n = t->buckets[hash(key)]; n; n = n->next)
        if (strcmp(n->key, key) == 0)
            return n->value;
    return -1;
}

bool hash_insert_init(hash_table_t* t)
{
    for (int i = 0; i < kCodeCount; i++)
        if (!insert(t, s_device_codes[i], i))
            return false;
    return true;
}

// Row name of the model family, as the device tables call it.
const char* model_family(const char* code)
{
    if (strncmp(code, "01", 2) == 0)
        return "car";
    if (strncmp(code, "02", 2) == 0)
        return "tank";
    if (strncmp(code, "03", 2) == 0)
        return "ship";
    if (strcmp(code, "0403") == 0)
        return "gps";
    if (strncmp(code, "04", 2) == 0)
        return "ptz";
    if (strcmp(code, "0501") == 0)
        return "dog";
    return "arm";
}

void device_judg(int index, const char* code)
{
    int type = atoi(s_device_codes[index]);
    if (s_device_init)
        s_device_init(type);
    else
        my_zlog_notice("device type set-up is not part of this build yet (type %d)", type);
    my_zlog_info("设备型号: %s%s, 类型码: %s", model_family(code), code, code);
}

// A number the broker would refuse in a topic, or one that would make the
// topics wildcards (other devices' commands) or add a level to them: "+",
// "#", "/", control characters, or bytes that are not UTF-8 (the broker
// refuses those and the C1 controls).
bool usable_in_topics(const char* number)
{
    const auto* p = reinterpret_cast<const unsigned char*>(number);
    size_t left = strlen(number);
    while (left > 0) {
        uint32_t cp = 0;
        const size_t len = utf8_char(p, left, &cp);
        if (len == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '+' || cp == '#' || cp == '/')
            return false;
        p += len;
        left -= len;
    }
    return true;
}

// False when `number` is no device number; `line` then says why (logged
// once, the number escaped).
bool number_checked(const char* number, std::string* line)
{
    if (!usable_in_topics(number)) {
        *line = "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): " + log_text(number);
        return false;
    }
    if (strlen(number) != kNumberLength) {
        *line = "设备号须为 14 个字符 (" + std::to_string(strlen(number)) + " 个字节): " + log_text(number);
        return false;
    }
    return true;
}

// Trailing CR and LF never belong to the number (a file edited on another
// system ends its line with CR LF).
void strip_line_end(char* s)
{
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = '\0';
}

// A link or a FIFO where a file of ours belongs: warned once per name and
// kind (the version is read every 3 s, the number every second while it is
// missing), then refused quietly.
void warn_refused(const std::string& path, refusal_t why)
{
    if (why != refusal_t::link && why != refusal_t::not_regular && why != refusal_t::hard_link)
        return;
    static std::mutex mu;
    static std::string last;
    std::string key = path + '\n' + refusal_text(why);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (last == key)
            return;
        last = key;
    }
    my_zlog_warn("%s is %s, not read", log_text(path).c_str(), refusal_text(why));
}

// Why a file could not be opened, as the terminal is told.
std::string refusal_reason(refusal_t why, int error)
{
    switch (why) {
    case refusal_t::link: return "is a link (never followed: put the file itself there)";
    case refusal_t::not_regular: return "is not a regular file";
    case refusal_t::failed: return std::string("cannot be opened (") + strerror(error) + ")";
    default: return "cannot be opened";
    }
}

// A file of the install folder (or one below it) for reading: never
// through a link, and a FIFO or device is refused without waiting on it.
// `why` (when given) gets the reason it was not opened.
unique_file open_for_reading(const std::string& dir, const char* name, std::string* why = nullptr)
{
    folder_open_t folder = open_folder(dir);
    if (!folder) {
        warn_refused(dir, folder.refusal);
        if (why)
            *why = refusal_reason(folder.refusal == refusal_t::missing ? refusal_t::missing : refusal_t::failed,
                                  folder.error);
        return nullptr;
    }
    folder_open_t f = open_in_folder(folder.fd.get(), name, O_RDONLY);
    if (!f) {
        warn_refused(dir + "/" + name, f.refusal);
        if (why)
            *why = refusal_reason(f.refusal, f.error);
        return nullptr;
    }
    FILE* file = fdopen(f.fd.get(), "re");
    if (file)
        f.fd.release();
    return unique_file(file);
}

// The first line of the number file, stripped. 1 read, 0 empty, -1 not
// opened (`why` says why). A blank first line is read: the number "" is
// unrecognised, so the device comes up under the placeholder and can be
// renamed.
int read_number_file(char* out, size_t size, std::string* why = nullptr)
{
    unique_file f = open_for_reading(root_path(kInstallDir), kDeviceIdName, why);
    if (!f)
        return -1;
    char line[30];
    if (!fgets(line, sizeof line, f.get()))
        return 0;
    strip_line_end(line);
    snprintf(out, size, "%s", line);
    return 1;
}

}  // namespace

char* find_latest_file(const char* directory)
{
    folder_open_t folder = open_folder(directory);
    int dfd = folder ? fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0) : -1;
    unique_dir d(dfd >= 0 ? fdopendir(dfd) : nullptr);
    if (!d) {
        if (dfd >= 0)
            close(dfd);
        warn_refused(directory, folder.refusal);
        my_zlog_warn("无法打开目录: %s", directory);
        return nullptr;
    }
    char* best = nullptr;
    time_t best_time = 0;
    while (dirent* e = readdir(d.get())) {
        struct stat st;
        if (fstatat(folder.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const char* dot = strrchr(e->d_name, '.');
        if (!dot)
            continue;
        char stamp[20];
        snprintf(stamp, sizeof stamp, "%s", dot + 1);
        struct tm tm_stamp{};
        const char* end = strptime(stamp, "%Y%m%d%H%M", &tm_stamp);
        if (!end || *end != '\0')
            continue;
        tm_stamp.tm_isdst = -1;
        time_t t = mktime(&tm_stamp);
        if (t == static_cast<time_t>(-1))
            continue;
        if (!best || t > best_time) {
            free(best);
            best = strdup(e->d_name);
            best_time = t;
        }
    }
    return best;
}

char* read_device_back_fail(void)
{
    const std::string dir = root_path(kBackupDir);
    char* name = find_latest_file(dir.c_str());
    if (!name) {
        // find_latest_file warned when the folder could not be opened
        if (open_folder(dir))
            my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    unique_file f = open_for_reading(dir, name);
    free(name);
    if (!f)
        return nullptr;
    char line[40];
    char* out = nullptr;
    if (fgets(line, sizeof line, f.get())) {
        strip_line_end(line);
        out = strdup(line);
    }
    return out;
}

void device_identity_set_device_init(device_init_fn_t fn) { s_device_init = fn; }

int device_id_file_init(void)
{
    const std::string path = root_path(kInstallDir) + "/" + kDeviceIdName;
    char* fallback = read_device_back_fail();
    if (fallback) {
        char line[30];
        if (read_number_file(line, sizeof line) == 1) {
            snprintf(s_device_no, sizeof s_device_no, "%s", line);
            my_zlog_info("读取到文件内容: %s", s_device_no);
        } else {
            snprintf(s_device_no, sizeof s_device_no, "%s", fallback);
        }
        free(fallback);
        return 0;
    }
    bool told = false;
    for (;;) {
        char line[30];
        std::string why = "is empty";
        int rc = read_number_file(line, sizeof line, &why);
        if (rc == 1) {
            snprintf(s_device_no, sizeof s_device_no, "%s", line);
            break;
        }
        // The log repeats every second; the terminal gets it once, or a
        // device that was never numbered looks hung.
        if (!told) {
            fprintf(stderr, "waiting for the device number: %s %s and no backup in %s; "
                    "start-up keeps waiting (checked every second) until its first line can be read\n",
                    path.c_str(), why.c_str(), root_path(kBackupDir).c_str());
            told = true;
        }
        if (rc < 0)
            my_zlog_info("文件 %s 打开失败，等待中...", path.c_str());
        else
            my_zlog_info("文件为空，等待中...");
        delay_startup_ms(1000);
    }
    my_zlog_info("读取到文件内容: %s", s_device_no);
    return 0;
}

char* device_id_function(void) { return s_device_no; }

bool device_number_valid(const char* number)
{
    std::string line;
    return number && number_checked(number, &line);
}

int device_mqtt_topic_init(void)
{
    size_t len = strlen(s_device_no);
    if (len > kNumberLength && s_device_no[kNumberLength] == '\n')
        s_device_no[kNumberLength] = '\0';
    len = strlen(s_device_no);

    char code[5] = "";
    if (len >= 6)
        snprintf(code, sizeof code, "%.4s", s_device_no + 2);
    my_zlog_info("开始初始化了");

    s_code_table.reset(createHashTable());
    if (!s_code_table || !hash_insert_init(s_code_table.get()))
        return -1;

    // A number other than 14 characters, or one that cannot be in a topic,
    // counts as unrecognised: the placeholder topics still let the backend
    // reach and rename the device.
    std::string fault_line;
    const bool valid = number_checked(s_device_no, &fault_line);
    if (!valid)
        my_zlog_error("%s", fault_line.c_str());
    int index = valid ? find(s_code_table.get(), code) : -1;
    if (index >= 0) {
        device_judg(index, code);
        s_device_name_exists = false;
    } else {
        my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
        s_device_name_exists = true;
        // The app addresses the number it knows and would get no answer:
        // say which topics the vehicle listens on instead.
        const std::string why = valid ? "type code " + log_text(code) + " of " + log_text(s_device_no) + " is not a known device type" : fault_line;
        const std::string p = kPlaceholderNumber;
        notice_failure("device number", "device number refused: " + why + "; the vehicle takes commands only on the "
                                        "placeholder topics app2dev/" + p + " and ser2dev/" + p +
                                        " and answers on dev2app/" + p + " and " + p + " until it is renamed");
    }
    my_zlog_info("判断成功了");

    delay_startup_ms(10000);

    const char* number = s_device_name_exists ? kPlaceholderNumber : s_device_no;
    snprintf(s_topic_app2dev, sizeof s_topic_app2dev, "app2dev/%s", number);
    snprintf(s_topic_dev2app, sizeof s_topic_dev2app, "dev2app/%s", number);
    snprintf(s_topic_ser2dev, sizeof s_topic_ser2dev, "ser2dev/%s", number);
    snprintf(s_topic_pure, sizeof s_topic_pure, "%s", number);
    my_zlog_info("1:%s,2:%s,3:%s,4:%s", s_topic_app2dev, s_topic_dev2app, s_topic_pure, s_topic_ser2dev);
    return 0;
}

char* mqtt_topic_pure_number(void) { return s_topic_pure; }
char* mqtt_topic_app2dev_number(void) { return s_topic_app2dev; }
char* mqtt_topic_dev2app_number(void) { return s_topic_dev2app; }
char* mqtt_topic_ser2dev_number(void) { return s_topic_ser2dev; }

char* program_version(void)
{
    unique_file f = open_for_reading(root_path(kInstallDir), kVersionName);
    if (!f)
        return s_version;
    char line[30];
    if (fgets(line, sizeof line, f.get())) {
        strip_line_end(line);  // a CR LF file must not put a CR into the heartbeat
        snprintf(s_version, sizeof s_version, "%s", line);
    }
    return s_version;
}

void device_identity_reset_for_test(void)
{
    s_device_no[0] = '\0';
    s_topic_app2dev[0] = s_topic_dev2app[0] = s_topic_ser2dev[0] = s_topic_pure[0] = '\0';
    s_device_name_exists = false;
    snprintf(s_version, sizeof s_version, "unknown");
}
