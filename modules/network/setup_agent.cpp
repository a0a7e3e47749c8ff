#include "network/setup_agent.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json_depth.h"
#include "core/device_id.h"
#include "core/json_ptr.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "network/agent_link.h"
#include "network/network_links.h"
#include "network/wifi_manager.h"
#include "platform/command.h"
#include "platform/utf8.h"

namespace {

std::atomic<int> s_wifi_config_sock{-1};
std::atomic<bool> s_wifi_config_running{false};
std::mutex s_wifi_config_sock_mutex;
std::thread s_wifi_config_thread;
// Runs the requests that wait, so the agent thread keeps taking datagrams
// off the socket (and answering a discover) while a program runs.
std::thread s_run_thread;
std::atomic<std::thread::id> s_agent_thread_id{};
int s_wake_fd = -1;  // eventfd: a re-bind is asked, or a stop
std::mutex s_start_mutex;

// A re-bind asked by another thread is made by the agent thread, the only
// one waiting on the socket: it is never closed under a poll.
std::mutex s_rebind_mutex;
std::condition_variable s_rebind_cv;
std::atomic<uint64_t> s_rebinds_asked{0};
uint64_t s_rebinds_made = 0;  // guarded by s_rebind_mutex
int s_rebind_rc = 0;
std::atomic<int> s_retry_ms{2000};
std::atomic<int> s_port_override{0};

std::mutex s_ops_mutex;
agent_maintenance_t s_ops;

struct type_row_t {
    const char* code;
    const char* name;
};
constexpr type_row_t s_device_type_table[] = {
    {"0101", "Large racer"},        {"0102", "Small racer"},       {"0103", "Excavator"},
    {"0104", "Bulldozer"},          {"0105", "Ride-on car"},       {"0106", "Formula racer"},
    {"0107", "Sports hatchback"},   {"0202", "Tank"},              {"0203", "Battle tank"},
    {"0204", "Heavy tank"},         {"0206", "Water tank"},        {"0207", "Water-pellet tank"},
    {"0301", "Boat"},               {"0302", "Twin-motor boat"},   {"0401", "Pan-tilt head"},
    {"0403", "Positioning device"}, {"0404", "Pan-tilt head"},     {"0405", "Pan-tilt head 0405"},
    {"0406", "Water cannon turret"}, {"0501", "Robot dog"},        {"0502", "Robot arm"},
};
static_assert(std::size(s_device_type_table) == 21);
constexpr const char* kBoardName = "香橙派";
constexpr int kAgentReceiveBuffer = 1 << 20;
// Different requests of one kind kept waiting; past it the oldest goes.
constexpr size_t kAgentKindMax = 16;
// Requests one waiting request answers for; past it the oldest goes.
constexpr size_t kAgentAskersMax = 1024;
// Time spent taking datagrams off the socket before the next waiting
// request runs, so a flood never stops the work.
constexpr int64_t kAgentDrainMs = 50;

// While set, every reply of the handler that runs goes to each of these
// senders: one run answers all who asked the same thing.
thread_local const std::deque<sockaddr_in>* t_fanout = nullptr;

// An asker whose pick a newer one replaced, and the answer it gets.
struct replaced_t {
    sockaddr_in to;
    std::string reply;
};

// A request waiting for its run, with everyone who asked for it.
struct waiting_t {
    std::string cmd;
    std::string key;
    std::string data;  // the first asker's datagram (a pick's: the last one's)
    std::deque<sockaddr_in> askers;
    // answered in the request's turn, before it runs
    std::deque<replaced_t> replaced;
};

int agent_port()
{
    int p = s_port_override.load();
    return p ? p : settings().agent_port;
}

std::string cut_line(const char* s, size_t max)
{
    std::string v = s ? s : "";
    v = v.substr(0, v.find_first_of("\r\n"));
    return v.substr(0, max);
}

// The number without the last fallback: "" when there is none. A number
// the device refused is none: its topics run under the placeholder, and a
// phone that took that number would address a topic nobody reads.
std::string device_number_text()
{
    std::string topic = cut_line(mqtt_topic_pure_number(), 31);
    if (!topic.empty() && topic != "00000000000000")
        return topic;
    const char* number = device_id_function();
    if (!device_number_valid(cut_line(number, 31).c_str()))
        return "";
    return cut_line(number, 31);
}

struct device_parts_t {
    std::string prefix, code, tail;
};

bool parse_device_no_parts(const std::string& number, device_parts_t* out)
{
    std::string n = number.substr(0, 14);
    n = n.substr(0, n.find_first_of("\r\n"));
    if (n.size() != 14)
        return false;
    out->prefix = n.substr(0, 2);
    out->code = n.substr(2, 4);
    out->tail = n.substr(10, 4);
    return true;
}

const char* type_display_name(const std::string& code)
{
    for (const type_row_t& r : s_device_type_table)
        if (code == r.code)
            return r.name;
    return kBoardName;
}

// Callers hold the socket mutex.
int wifi_config_bind_socket()
{
    int old = s_wifi_config_sock.exchange(-1);
    if (old >= 0)
        close(old);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        my_zlog_error("WiFi配置助手: 创建 socket 失败: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        my_zlog_warn("WiFi配置助手: SO_REUSEADDR 设置失败");
    // Room for a burst of requests (several phones, retries) while one slow
    // request is handled; above the system limit only with the privilege.
    int rcvbuf = kAgentReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(agent_port()));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        my_zlog_error("WiFi配置助手: 绑定端口 %d 失败: %s", agent_port(), strerror(errno));
        close(fd);
        return -1;
    }
    s_wifi_config_sock.store(fd);
    return 0;
}

int rebind_here()
{
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    int rc = wifi_config_bind_socket();
    if (rc == 0)
        my_zlog_info("WiFi配置助手: UDP %d 已重新绑定", agent_port());
    return rc;
}

void wake_agent()
{
    uint64_t one = 1;
    if (s_wake_fd >= 0 && write(s_wake_fd, &one, sizeof one) < 0) {
        // the counter is already set: the agent wakes anyway
    }
}

// 0 re-bound; -1 failed, or the agent stopped first.
int rebind_logged()
{
    const std::thread::id agent = s_agent_thread_id.load();
    if (agent == std::thread::id() || agent == std::this_thread::get_id())
        return rebind_here();
    std::unique_lock<std::mutex> lock(s_rebind_mutex);
    const uint64_t mine = ++s_rebinds_asked;
    wake_agent();
    s_rebind_cv.wait(lock, [&] { return s_rebinds_made >= mine || !s_wifi_config_running.load(); });
    return s_rebinds_made >= mine ? s_rebind_rc : -1;
}

// On the agent thread: the re-binds asked so far, as one.
void make_asked_rebinds()
{
    const uint64_t asked = s_rebinds_asked.load();
    {
        std::lock_guard<std::mutex> lock(s_rebind_mutex);
        if (s_rebinds_made >= asked)
            return;
    }
    int rc = rebind_here();
    std::lock_guard<std::mutex> lock(s_rebind_mutex);
    s_rebinds_made = asked;
    s_rebind_rc = rc;
    s_rebind_cv.notify_all();
}

void ensure_firewall_udp_port()
{
    if (network_run_quiet({"which", "ufw"}, 10000) != 0)
        return;
    auto status_text = []() {
        command_options_t o;
        o.capture_output = true;
        o.quiet = true;  // "ufw status 2>/dev/null"
        o.timeout_ms = 10000;
        return run_command({"ufw", "status"}, o).output;
    };
    const std::string rule = std::to_string(agent_port()) + "/udp";
    std::string status = status_text();
    if (status.find("Status: active") == std::string::npos || status.find(rule) != std::string::npos)
        return;
    my_zlog_info("WiFi配置助手: UDP %d 未放行，正在执行 ufw allow ...", agent_port());
    if (network_run_quiet({"ufw", "allow", rule}, 30000) == 0 && status_text().find(rule) != std::string::npos)
        my_zlog_info("WiFi配置助手: UDP %d 放行成功", agent_port());
    else
        my_zlog_warn("WiFi配置助手: UDP %d 自动放行失败，App 可能无法发现设备", agent_port());
}

// The text with each byte that starts no well-formed UTF-8 character made
// U+FFFD. Texts from outside (a request, a keyfile, a file name, a
// program's output) reach the replies as bytes; cJSON prints them as they
// are, and a phone's strict parser refuses the whole answer. Such bytes
// stand only inside strings, where U+FFFD keeps the JSON whole.
std::string utf8_whole(const char* text)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    out.reserve(left);
    while (left > 0) {
        uint32_t cp = 0;
        size_t n = utf8_char(p, left, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
        left -= n;
    }
    return out;
}

void send_text(int sock, const sockaddr_in& to, const std::string& printed)
{
    if (sock < 0 || printed.empty())
        return;
    const std::string text = utf8_whole(printed.c_str());
    sendto(sock, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

json_ptr reply_of(const char* cmd)
{
    json_ptr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    return r;
}

void send_result(int sock, const sockaddr_in& to, const char* cmd, bool success, const std::string& message)
{
    json_ptr r = reply_of(cmd);
    cJSON_AddBoolToObject(r.get(), "success", success);
    cJSON_AddStringToObject(r.get(), "message", message.substr(0, 255).c_str());
    agent_send_reply(sock, &to, r.get());
}

std::string format_message(const char* fmt, const char* ssid)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, ssid);
    return buf;
}

const char* member_string(const cJSON* req, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(req, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : nullptr;
}

// The text with each NUL inside a string made a space (a raw byte, or the
// escape \u0000 made \u0020): the same members, in the same places.
std::string nul_as_space(const char* data, size_t len)
{
    std::string t(data, len);
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (!in_string) {
            in_string = t[i] == '"';
            continue;
        }
        if (t[i] == '\0') {
            t[i] = ' ';
        } else if (t[i] == '"') {
            in_string = false;
        } else if (t[i] == '\\' && i + 1 < t.size()) {
            ++i;
            if (t.compare(i, 5, "u0000") == 0)
                t.replace(i + 3, 2, "20");
        }
    }
    return t;
}

// A NUL inside a string would cut it short ("secret\u0000junk" reads as
// "secret"). A member whose value holds one is kept as a refused value: a
// raw item, which no handler takes for a string, so each answers it as it
// answers a bad value of that member. A member whose name holds one names
// nothing that is read, and goes. *refused gets the first such name (as
// cut). Null when the text is not JSON.
json_ptr parse_request(const char* data, size_t len, std::string* refused = nullptr)
{
    json_ptr req(cJSON_ParseWithLength(data, len));
    if (!req || !cJSON_IsObject(req.get()) || !json_strings_hold_nul(data, len))
        return req;
    const std::string spaced = nul_as_space(data, len);
    json_ptr whole(cJSON_ParseWithLength(spaced.data(), spaced.size()));
    if (!whole)
        return nullptr;
    // a string of `whole` is longer than its twin in `req` where that one
    // was cut at a NUL
    auto cut = [](const char* a, const char* b) { return a && b && strlen(a) != strlen(b); };
    cJSON* a = req->child;
    for (const cJSON* b = whole->child; a && b; b = b->next) {
        cJSON* next = a->next;
        const bool name_cut = cut(a->string, b->string);
        const bool value_cut = cJSON_IsString(a) && cJSON_IsString(b) && cut(a->valuestring, b->valuestring);
        if ((name_cut || value_cut) && refused && refused->empty())
            *refused = a->string ? a->string : "";
        if (name_cut)
            cJSON_Delete(cJSON_DetachItemViaPointer(req.get(), a));
        else if (value_cut)
            a->type = cJSON_Raw;  // owns its text as a string did
        a = next;
    }
    return req;
}

// A member given, but refused for a NUL in it.
bool member_refused(const cJSON* req, const char* key)
{
    return cJSON_IsRaw(cJSON_GetObjectItemCaseSensitive(req, key));
}

// The answer to a pick that a newer one replaced before it ran: its own
// network or address, and that it was not carried out.
std::string replaced_reply(const std::string& cmd, const std::string& data)
{
    json_ptr req = parse_request(data.data(), data.size());
    const char* ssid = member_string(req.get(), "ssid");
    json_ptr r;
    if (cmd == "wifi_switch") {
        r = reply_of("wifi_switch_result");
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddStringToObject(r.get(), "message", format_message("WiFi 切换请求已被新的请求代替：%s", ssid).c_str());
    } else if (cmd == "config") {
        const char* act = member_string(req.get(), "action");
        r = reply_of("config_ack");
        cJSON_AddBoolToObject(r.get(), "accepted", false);
        cJSON_AddStringToObject(r.get(), "action", act && *act ? act : "connect");
        cJSON_AddStringToObject(r.get(), "message", format_message("配网请求已被新的请求代替：%s", ssid).c_str());
    } else {
        const char* url = member_string(req.get(), "url");
        r = reply_of("stream_url_result");
        cJSON_AddBoolToObject(r.get(), "success", false);
        cJSON_AddStringToObject(r.get(), "message", "推流网址切换请求已被新的请求代替");
        cJSON_AddStringToObject(r.get(), "url", url ? url : "");
    }
    char* text = cJSON_PrintUnformatted(r.get());
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

void handle_discover(int sock, const sockaddr_in& to)
{
    json_ptr r = reply_of("discover_response");
    char name[64];
    generate_device_name(name);
    cJSON_AddStringToObject(r.get(), "deviceId", wifi_config_agent_device_id().c_str());
    cJSON_AddStringToObject(r.get(), "name", name);
    agent_send_reply(sock, &to, r.get());
}

void handle_config(int sock, const sockaddr_in& to, const cJSON* req)
{
    const char* ssid = member_string(req, "ssid");
    if (!ssid || !*ssid) {
        send_result(sock, to, "config_result", false, "缺少有效的 ssid 字段");
        return;
    }
    const char* pw = member_string(req, "password");
    std::string password = pw ? pw : "";
    // refused for a NUL: no password to save or connect with (never none)
    const bool bad_password = member_refused(req, "password");
    const char* act = member_string(req, "action");
    std::string action = act && *act ? act : "connect";
    my_zlog_info("WiFi配置助手: 收到配网请求 SSID=%s action=%s", ssid, action.c_str());

    json_ptr ack = reply_of("config_ack");
    cJSON_AddBoolToObject(ack.get(), "accepted", true);
    cJSON_AddStringToObject(ack.get(), "action", action.c_str());
    // Every action but "save" connects, and the acknowledgement says so.
    cJSON_AddStringToObject(ack.get(), "message",
                            action == "save" ? "已收到配置，即将保存" : "已收到配置，即将切换 WiFi");
    agent_send_reply(sock, &to, ack.get());

    if (action == "save") {
        bool ok = !bad_password && orange_pi_save_wifi(ssid, password.c_str()) == 0;
        const char* message = ok ? "WiFi 配置已保存" : "WiFi 保存失败";
        my_zlog_info("WiFi配置助手: 配网结果 success=%d, message=%s", ok ? 1 : 0, message);
        send_result(sock, to, "config_result", ok, message);
        return;
    }
    bool ok = !bad_password && orange_pi_connect_wifi(ssid, password.c_str()) == 0;
    my_zlog_info("WiFi配置助手: connect 已执行 success=%d (不回 config_result)", ok ? 1 : 0);
}

void handle_wifi_list(int sock, const sockaddr_in& to)
{
    json_ptr r = reply_of("wifi_list_response");
    cJSON* list = app_wifi_list_query();
    cJSON_AddItemToObject(r.get(), "list", list ? list : cJSON_CreateArray());
    agent_send_reply(sock, &to, r.get());
    my_zlog_info("WiFi配置助手: 应答 wifi_list_query");
}

void handle_switch_or_delete(int sock, const sockaddr_in& to, const cJSON* req, bool is_switch)
{
    const char* result_cmd = is_switch ? "wifi_switch_result" : "wifi_delete_result";
    const char* ssid = member_string(req, "ssid");
    if (!ssid || !*ssid) {
        send_result(sock, to, result_cmd, false, "缺少有效的 ssid 字段");
        return;
    }
    if (is_switch) {
        my_zlog_info("WiFi配置助手: 收到 wifi_switch SSID=%s", ssid);
        int rc = app_wifi_switch(ssid);
        const char* fmt = rc == 0    ? "WiFi 切换成功，正在连接 %s"
                          : rc == -1 ? "未找到已保存的 WiFi：%s"
                                     : "WiFi 已保存但连接失败：%s（信号弱或不可达）";
        send_result(sock, to, result_cmd, rc == 0, format_message(fmt, ssid));
    } else {
        my_zlog_info("WiFi配置助手: 收到 wifi_delete SSID=%s", ssid);
        int rc = app_wifi_delete(ssid);
        const char* fmt = rc == 0    ? "已删除 WiFi：%s"
                          : rc == -2 ? "受保护的 WiFi 不可删除：%s"
                                     : "未找到或正在使用的 WiFi：%s";
        send_result(sock, to, result_cmd, rc == 0, format_message(fmt, ssid));
    }
}

agent_maintenance_t ops_copy()
{
    std::lock_guard<std::mutex> lock(s_ops_mutex);
    return s_ops;
}

// Requests whose answer depends on nothing but the device: a run answers
// every one of them that waits next to it.
bool answer_is_shared(const std::string& cmd)
{
    return cmd == "device_check" || cmd == "wifi_list_query" || cmd == "stream_mode_query" ||
           cmd == "stream_url_query";
}

bool waits_for_a_run(const std::string& cmd)
{
    for (const char* c : {"config", "stream_mode_query", "stream_url_update", "stream_url_query", "wifi_list_query",
                          "wifi_switch", "wifi_delete", "device_check", "browser_refresh", "browser_reopen",
                          "log_fetch"})
        if (cmd == c)
            return true;
    return false;
}

bool is_nonempty_string(const cJSON* req, const char* key)
{
    const char* v = member_string(req, key);
    return v && *v;
}

// A request whose newer one makes it moot: the network to connect or switch
// to, the stream address. Only a well-formed one (its answer is the run's,
// not a refusal) stands for another.
bool is_a_pick(const std::string& cmd, const cJSON* req)
{
    if (cmd == "config") {
        const char* act = member_string(req, "action");
        return is_nonempty_string(req, "ssid") && !(act && std::string(act) == "save");
    }
    if (cmd == "wifi_switch")
        return is_nonempty_string(req, "ssid");
    if (cmd == "stream_url_update")
        return is_nonempty_string(req, "url");
    return false;
}

// What two requests next to each other must share to be answered from one
// run: the kind for the shared ones and the picks (the newer pick's text is
// the one run), else the whole text (and, for a log fetch, the asker, whose
// address alone may fetch).
std::string key_of(const std::string& cmd, const cJSON* req, const char* data, size_t len, const sockaddr_in& from)
{
    std::string key = cmd + '\n';
    if (answer_is_shared(cmd))
        return key;
    if (is_a_pick(cmd, req))
        return key + "pick";
    key.append(data, len);
    if (cmd == "log_fetch") {
        key += '\n';
        key.append(reinterpret_cast<const char*>(&from.sin_addr), sizeof from.sin_addr);
        key.append(reinterpret_cast<const char*>(&from.sin_port), sizeof from.sin_port);
    }
    return key;
}

// Requests waiting for a run, in arrival order. A request rides only on the
// last one waiting, never past another: what was asked before it is carried
// out before it. A pick replaces the pick waiting last (the phone's last
// pick stands); those who asked the replaced one are told so in its turn,
// with their own network or address. Each kind keeps at most kAgentKindMax.
class agent_queue_t {
public:
    void add(const std::string& cmd, const cJSON* req, const char* data, size_t len, const sockaddr_in& from)
    {
        std::string key = key_of(cmd, req, data, len, from);
        if (!queue_.empty() && queue_.back().key == key) {
            waiting_t& last = queue_.back();
            if (is_a_pick(cmd, req) && last.data.compare(0, std::string::npos, data, len) != 0) {
                my_zlog_info("WiFi配置助手: 等待中的 %s 请求由其后的新请求代替", cmd.c_str());
                const std::string reply = replaced_reply(cmd, last.data);
                for (const sockaddr_in& a : last.askers) {
                    if (last.replaced.size() >= kAgentAskersMax) {
                        last.replaced.pop_front();
                        dropped(cmd);
                    }
                    last.replaced.push_back({a, reply});
                }
                last.askers.clear();
                last.data.assign(data, len);
            }
            if (last.askers.size() >= kAgentAskersMax) {
                last.askers.pop_front();
                dropped(cmd);
            }
            last.askers.push_back(from);
            return;
        }
        if (kinds_[cmd] >= kAgentKindMax) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (it->cmd == cmd) {
                    forget(it);
                    break;
                }
            dropped(cmd);
        }
        queue_.push_back(waiting_t{cmd, std::move(key), std::string(data, len), {from}, {}});
        kinds_[cmd]++;
    }
    bool empty() const { return queue_.empty(); }
    waiting_t take()
    {
        waiting_t w = std::move(queue_.front());
        queue_.pop_front();
        if (--kinds_[w.cmd] == 0)
            warned_.erase(w.cmd);
        return w;
    }

private:
    void forget(std::list<waiting_t>::iterator it)
    {
        kinds_[it->cmd]--;
        queue_.erase(it);
    }
    // One warning a kind until its queue has been empty again.
    void dropped(const std::string& cmd)
    {
        if (warned_.insert(cmd).second)
            my_zlog_warn("WiFi配置助手: 等待中的 %s 请求超过 %d 个，丢弃最早的", cmd.c_str(),
                         static_cast<int>(kAgentKindMax));
    }

    std::list<waiting_t> queue_;
    std::map<std::string, size_t> kinds_;
    std::set<std::string> warned_;
};

std::mutex s_queue_mutex;
std::condition_variable s_queue_cv;
agent_queue_t s_queue;  // guarded by s_queue_mutex

// Takes what has arrived off the socket: a discover is answered at once (it
// runs nothing), the rest wait for their run. False when the agent is
// stopping.
bool drain(int fd, char* buf)
{
    const int64_t until = get_monotonic_millis() + kAgentDrainMs;
    for (int n_read = 0;; n_read++) {
        if (!s_wifi_config_running.load())
            return false;
        // a flood must not keep a re-bind or a stop waiting
        if ((n_read & 63) == 63 && get_monotonic_millis() >= until)
            return true;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, kAgentRequestMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            if (!s_wifi_config_running.load())
                return false;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                my_zlog_error("WiFi配置助手: recvfrom 失败: %s", strerror(errno));
                delay_ms(100);  // no tight loop on a broken socket
            }
            return true;
        }
        const size_t len = static_cast<size_t>(n);
        std::string refused;
        json_ptr req = parse_request(buf, len, &refused);
        if (!req) {
            my_zlog_warn("WiFi配置助手: JSON 解析失败");
            continue;
        }
        if (!refused.empty())
            my_zlog_warn("WiFi配置助手: 请求的 \"%s\" 字段含 NUL，按无效值处理", log_text(refused, 64).c_str());
        const char* c = member_string(req.get(), "cmd");
        if (!c)
            continue;
        const std::string cmd(c);
        if (cmd == "discover") {
            handle_discover(fd, from);
        } else if (waits_for_a_run(cmd)) {
            std::lock_guard<std::mutex> lock(s_queue_mutex);
            s_queue.add(cmd, req.get(), buf, len, from);
            s_queue_cv.notify_one();
        }
    }
}

// Each waiting request in turn, for all who asked it, through the socket
// there is at its run (a stream command re-makes it).
void run_thread_main()
{
    for (;;) {
        waiting_t w;
        {
            std::unique_lock<std::mutex> lock(s_queue_mutex);
            s_queue_cv.wait(lock, [] { return !s_queue.empty() || !s_wifi_config_running.load(); });
            if (!s_wifi_config_running.load())
                return;
            w = s_queue.take();
        }
        for (const replaced_t& r : w.replaced)
            send_text(s_wifi_config_sock.load(), r.to, r.reply);
        t_fanout = &w.askers;
        wifi_config_agent_handle(s_wifi_config_sock.load(), w.askers.front(), w.data.data(), w.data.size());
        t_fanout = nullptr;
    }
}

void agent_thread_main()
{
    s_agent_thread_id.store(std::this_thread::get_id());
    const std::string id = wifi_config_agent_device_id();
    char name[64];
    generate_device_name(name);
    my_zlog_info("WiFi配置助手对接服务已启动 (UDP)");
    my_zlog_info("  设备号:   %s", id.c_str());
    device_parts_t parts;
    if (parse_device_no_parts(device_number_text(), &parts)) {
        my_zlog_info("  类型:     %s (编码 %s)", type_display_name(parts.code), parts.code.c_str());
        my_zlog_info("  短码:     %s%s", parts.prefix.c_str(), parts.tail.c_str());
    }
    my_zlog_info("  显示名称: %s", name);
    my_zlog_info("  监听:     0.0.0.0:%d/udp", agent_port());
    my_zlog_info("等待 App 连接...");

    char buf[kAgentRequestMax + 1];
    bool retry_logged = false;
    while (s_wifi_config_running.load()) {
        make_asked_rebinds();
        int fd = s_wifi_config_sock.load();
        if (fd < 0) {
            // A failed re-bind: try again after a pause, one log line per outage.
            if (!retry_logged) {
                my_zlog_warn("WiFi配置助手: 无可用 socket，%d ms 后重试绑定 UDP %d", s_retry_ms.load(), agent_port());
                retry_logged = true;
            }
            for (int waited = 0; waited < s_retry_ms.load() && s_wifi_config_running.load(); waited += 100)
                delay_ms(100);
            if (s_wifi_config_running.load() && rebind_here() == 0)
                retry_logged = false;
            continue;
        }
        // A bounded wait, so a stop is noticed even without the wake.
        pollfd p[2] = {{fd, POLLIN, 0}, {s_wake_fd, POLLIN, 0}};
        int pr = poll(p, 2, 200);
        if (pr <= 0) {
            if (pr < 0 && errno != EINTR)
                my_zlog_error("WiFi配置助手: recvfrom 失败: %s", strerror(errno));
            continue;
        }
        if (p[1].revents) {
            uint64_t v;
            if (read(s_wake_fd, &v, sizeof v) < 0) {
                // already read: nothing waits
            }
        }
        if (p[0].revents && !drain(fd, buf))
            break;
    }
}

}  // namespace

void agent_send_reply(int sock, const sockaddr_in* to, const cJSON* reply)
{
    if (sock < 0 || !to || !reply)
        return;
    char* printed = cJSON_PrintUnformatted(reply);
    if (!printed)
        return;
    const std::string text = utf8_whole(printed);
    cJSON_free(printed);
    if (t_fanout) {
        for (const sockaddr_in& a : *t_fanout)
            sendto(sock, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
        sendto(sock, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    }
}

void wifi_config_agent_set_maintenance(const agent_maintenance_t& ops)
{
    std::lock_guard<std::mutex> lock(s_ops_mutex);
    s_ops = ops;
}

std::string wifi_config_agent_device_id(void)
{
    std::string n = device_number_text();
    return n.empty() ? "00000000000000" : n;
}

void generate_device_name(char out[64])
{
    device_parts_t parts;
    std::string name;
    if (!parse_device_no_parts(device_number_text(), &parts))
        name = kBoardName;
    else
        name = std::string(type_display_name(parts.code)) + parts.prefix + "-" + parts.tail;
    snprintf(out, 64, "%s", name.c_str());
}

void wifi_config_agent_handle(int sock, const sockaddr_in& from, const char* data, size_t len)
{
    json_ptr req = parse_request(data, len);
    if (!req) {
        my_zlog_warn("WiFi配置助手: JSON 解析失败");
        return;
    }
    const char* cmd = member_string(req.get(), "cmd");
    if (!cmd)
        return;
    const std::string c(cmd);
    if (c == "discover") {
        handle_discover(sock, from);
        return;
    }
    if (c == "config") {
        handle_config(sock, from, req.get());
        return;
    }
    agent_maintenance_t ops = ops_copy();
    if (c == "stream_mode_query" || c == "stream_url_update" || c == "stream_url_query") {
        rebind_logged();
        int fresh = s_wifi_config_sock.load();
        if (c == "stream_mode_query" && ops.stream_mode_query)
            ops.stream_mode_query(fresh, &from);
        else if (c == "stream_url_update" && ops.stream_url_update)
            ops.stream_url_update(fresh, &from, req.get());
        else if (c == "stream_url_query" && ops.stream_url_query)
            ops.stream_url_query(fresh, &from);
        return;
    }
    if (c == "wifi_list_query")
        handle_wifi_list(sock, from);
    else if (c == "wifi_switch")
        handle_switch_or_delete(sock, from, req.get(), true);
    else if (c == "wifi_delete")
        handle_switch_or_delete(sock, from, req.get(), false);
    else if (c == "device_check" && ops.device_check)
        ops.device_check(sock, &from);
    else if (c == "browser_refresh" && ops.browser_ctrl)
        ops.browser_ctrl(sock, &from, "refresh");
    else if (c == "browser_reopen" && ops.browser_ctrl)
        ops.browser_ctrl(sock, &from, "reopen");
    else if (c == "log_fetch" && ops.log_fetch)
        ops.log_fetch(sock, &from, req.get());
}

namespace {

// Under the start mutex, with the running flag cleared: both threads gone,
// the socket and the wake closed, nothing left waiting.
void agent_cleanup()
{
    {
        std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
        int fd = s_wifi_config_sock.load();
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }
    wake_agent();
    {
        std::lock_guard<std::mutex> lock(s_queue_mutex);
        s_queue_cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(s_rebind_mutex);
        s_rebind_cv.notify_all();
    }
    // the descriptor is closed only once the threads have left, so they
    // never use a number that was handed out again
    if (s_wifi_config_thread.joinable())
        s_wifi_config_thread.join();
    if (s_run_thread.joinable())
        s_run_thread.join();
    s_agent_thread_id.store(std::thread::id());
    {
        std::lock_guard<std::mutex> lock(s_queue_mutex);
        s_queue = agent_queue_t();
    }
    {
        std::lock_guard<std::mutex> lock(s_rebind_mutex);
        s_rebinds_made = s_rebinds_asked.load();
    }
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    int fd = s_wifi_config_sock.exchange(-1);
    if (fd >= 0)
        close(fd);
    if (s_wake_fd >= 0)
        close(s_wake_fd);
    s_wake_fd = -1;
}

}  // namespace

int wifi_config_agent_start(void)
{
    std::lock_guard<std::mutex> start_lock(s_start_mutex);
    if (s_wifi_config_running.load())
        return 0;
    ensure_firewall_udp_port();
    {
        std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
        if (wifi_config_bind_socket() != 0)
            return -1;
    }
    s_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s_wifi_config_running.store(true);
    try {
        if (s_wake_fd < 0)
            throw std::system_error(errno, std::generic_category());
        s_wifi_config_thread = std::thread(agent_thread_main);
        s_run_thread = std::thread(run_thread_main);
    } catch (...) {
        my_zlog_error("WiFi配置助手: 创建线程失败");
        s_wifi_config_running.store(false);
        agent_cleanup();
        return -1;
    }
    return 0;
}

void wifi_config_agent_rebind_socket(void) { rebind_logged(); }

void wifi_config_agent_stop(void)
{
    std::lock_guard<std::mutex> start_lock(s_start_mutex);
    s_wifi_config_running.store(false);
    agent_cleanup();
}

int wifi_config_agent_bound_port(void)
{
    int fd = s_wifi_config_sock.load();
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

void wifi_config_agent_set_retry_ms_for_test(int ms) { s_retry_ms.store(ms); }

void wifi_config_agent_set_port_for_test(int port) { s_port_override.store(port); }
