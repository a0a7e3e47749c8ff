// The setup agent over real UDP on loopback: its request table, two phones,
// malformed datagrams, the hand-over to the maintenance commands and a
// re-bind that fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "core/device_id.h"
#include "core/json_ptr.h"
#include "logger/logger.h"
#include "net_fixture.h"
#include "network/agent_link.h"
#include "network/setup_agent.h"
#include "network/wifi_manager.h"
#include "support/udp_peer.h"

using nettest::NetFixture;
using testsupport::UdpPeer;
using Argv = std::vector<std::string>;

namespace {

constexpr int kWait = 120000;

std::mutex s_mu;
std::vector<std::string> s_maintenance;

void note(const std::string& what)
{
    std::lock_guard<std::mutex> lock(s_mu);
    s_maintenance.push_back(what);
}

std::vector<std::string> maintenance_calls()
{
    std::lock_guard<std::mutex> lock(s_mu);
    return s_maintenance;
}

void answer(int sock, const sockaddr_in* to, const char* cmd)
{
    json_ptr r(cJSON_CreateObject());
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    agent_send_reply(sock, to, r.get());
}

class Agent : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        port = testsupport::free_udp_port();
        settings_mutable().agent_port = port;
        root.file("home/orangepi/car/master/Deviceld.txt", number + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        stubs.add("which", 1);  // no ufw on this "board"
        {
            std::lock_guard<std::mutex> lock(s_mu);
            s_maintenance.clear();
        }
        agent_maintenance_t ops;
        ops.stream_mode_query = [](int s, const sockaddr_in* to) { note("mode"); answer(s, to, "stream_mode_response"); };
        ops.stream_url_update = [](int s, const sockaddr_in* to, const cJSON* r) {
            note(std::string("update ") + cJSON_GetObjectItem(r, "url")->valuestring);
            answer(s, to, "stream_url_result");
        };
        ops.stream_url_query = [](int s, const sockaddr_in* to) { note("query"); answer(s, to, "stream_url_response"); };
        ops.device_check = [](int s, const sockaddr_in* to) { note("check"); answer(s, to, "device_check_response"); };
        ops.browser_ctrl = [](int s, const sockaddr_in* to, const char* op) {
            note(std::string("browser ") + op);
            answer(s, to, "browser_result");
        };
        ops.log_fetch = [](int s, const sockaddr_in* to, const cJSON*) { note("log"); answer(s, to, "log_fetch_ready"); };
        wifi_config_agent_set_maintenance(ops);
        ASSERT_EQ(wifi_config_agent_start(), 0);
        ASSERT_EQ(wifi_config_agent_start(), 0);  // already running
        phone.set_target(port);
    }
    void TearDown() override
    {
        wifi_config_agent_stop();
        wifi_config_agent_set_port_for_test(0);
        wifi_config_agent_set_maintenance(agent_maintenance_t{});
        device_identity_reset_for_test();
        NetFixture::TearDown();
    }
    void send(const std::string& text, const UdpPeer& from)
    {
        from.send(std::vector<uint8_t>(text.begin(), text.end()));
    }
    // The next reply to `from`, parsed; null after the wait (a generous
    // bound: the stub nmcli is slow on a loaded machine).
    json_ptr reply(const UdpPeer& from, int timeout_ms = kWait)
    {
        auto d = from.receive(timeout_ms);
        if (!d)
            return nullptr;
        return json_ptr(cJSON_ParseWithLength(reinterpret_cast<const char*>(d->data()), d->size()));
    }
    json_ptr ask(const std::string& text)
    {
        send(text, phone);
        return reply(phone);
    }
    static std::string str(const json_ptr& j, const char* key)
    {
        cJSON* v = cJSON_GetObjectItem(j.get(), key);
        return cJSON_IsString(v) ? v->valuestring : "<none>";
    }
    static std::string text(const json_ptr& j)
    {
        char* t = cJSON_PrintUnformatted(j.get());
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    }

    std::string number = "AB030100000042";
    int port = 0;
    UdpPeer phone;
};

TEST_F(Agent, DiscoverAnswersNumberAndNameToEachSender)
{
    UdpPeer other;
    other.set_target(port);
    send(R"({"cmd":"discover"})", phone);
    send(R"({"cmd":"discover"})", other);
    json_ptr a = reply(phone);
    json_ptr b = reply(other);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(text(a), R"({"cmd":"discover_response","deviceId":"AB030100000042","name":"BoatAB-0042"})");
    EXPECT_EQ(text(b), text(a));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "  类型:     Boat (编码 0301)"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "  短码:     AB0042"));
}

TEST_F(Agent, UnknownTypeCodeUsesTheBoardName)
{
    wifi_config_agent_stop();
    root.file("home/orangepi/car/master/Deviceld.txt", "AB777700000042\n");
    device_identity_reset_for_test();
    device_id_file_init();
    ASSERT_EQ(wifi_config_agent_start(), 0);
    json_ptr a = ask(R"({"cmd":"discover"})");
    EXPECT_EQ(str(a, "deviceId"), "AB777700000042");
    EXPECT_EQ(str(a, "name"), "香橙派AB-0042");
}

// Text a strict JSON parser takes: well-formed UTF-8 (glibc's converter,
// which refuses every ill-formed byte) holding one JSON document.
bool strict_json(const std::vector<uint8_t>& d)
{
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::vector<char> in(d.begin(), d.end());
    std::vector<char> out(in.size() * 4 + 4);
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    const bool whole = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    iconv_close(cd);
    json_ptr j(cJSON_ParseWithLength(reinterpret_cast<const char*>(d.data()), d.size()));
    return whole && j;
}

// A number the device refuses brings MQTT up under the placeholder topics,
// yet discover gave the number itself ("AB0202/2345678"): an app that took
// it addressed a topic nobody reads. Bytes that are not UTF-8 (in the
// number, in an SSID sent back) went raw into the datagram, which a strict
// parser refuses whole.
TEST_F(Agent, DiscoverGivesTheNumberTheTopicsUseAndEveryReplyIsUtf8)
{
    const std::string placeholder = R"({"cmd":"discover_response","deviceId":"00000000000000","name":"香橙派"})";
    struct Case {
        const char* name;
        std::string number, request, want;
    } cases[] = {
        {"a '/' in the number", "AB0202/2345678", R"({"cmd":"discover"})", placeholder},
        {"a number that is not UTF-8", "AB0202\xff\xfe" "000042", R"({"cmd":"discover"})", placeholder},
        {"a number of 15 characters", "AB0202000000042", R"({"cmd":"discover"})", placeholder},
        {"an SSID that is not UTF-8", number, "{\"cmd\":\"wifi_delete\",\"ssid\":\"Caf\xe9\"}",
         R"({"cmd":"wifi_delete_result","success":false,"message":"未找到或正在使用的 WiFi：Caf�"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wifi_config_agent_stop();
        root.file("home/orangepi/car/master/Deviceld.txt", c.number + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        ASSERT_EQ(wifi_config_agent_start(), 0);
        send(c.request, phone);
        auto d = phone.receive(kWait);
        ASSERT_TRUE(d);
        EXPECT_TRUE(strict_json(*d));
        EXPECT_EQ(std::string(d->begin(), d->end()), c.want);
    }
}

TEST_F(Agent, ConfigConnectAcknowledgesOnlyAndConnects)
{
    json_ptr ack = ask(R"({"cmd":"config","ssid":"Home net","password":"pw d"})");
    EXPECT_EQ(text(ack), R"({"cmd":"config_ack","accepted":true,"action":"connect","message":"已收到配置，即将切换 WiFi"})");
    EXPECT_TRUE(testsupport::eventually([&] {
        return log.has_text("WiFi配置助手: connect 已执行 success=1 (不回 config_result)");
    }, kWait));
    EXPECT_EQ(nm_changes(), (std::vector<Argv>{{"device", "wifi", "connect", "Home net", "password", "pw d"}}));
    EXPECT_FALSE(reply(phone, 300));  // no config_result
    // another action connects too, and is acknowledged as a connect
    ack = ask(R"({"cmd":"config","ssid":"Cafe","action":"join"})");
    EXPECT_EQ(text(ack), R"({"cmd":"config_ack","accepted":true,"action":"join","message":"已收到配置，即将切换 WiFi"})");
    EXPECT_TRUE(testsupport::eventually([&] { return nm_changes().size() == 2; }, kWait));
    EXPECT_EQ(nm_changes().back(), (Argv{"device", "wifi", "connect", "Cafe"}));
}

TEST_F(Agent, ConfigSaveAnswersItsResult)
{
    json_ptr ack = ask(R"({"cmd":"config","ssid":"Home","password":"","action":"save"})");
    EXPECT_EQ(str(ack, "message"), "已收到配置，即将保存");
    json_ptr res = reply(phone);
    EXPECT_EQ(text(res), R"({"cmd":"config_result","success":false,"message":"WiFi 保存失败"})");
    ask(R"({"cmd":"config","ssid":"Home","password":"secret","action":"save"})");
    res = reply(phone);
    EXPECT_EQ(text(res), R"({"cmd":"config_result","success":true,"message":"WiFi 配置已保存"})");
    json_ptr bad = ask(R"({"cmd":"config","ssid":""})");
    EXPECT_EQ(text(bad), R"({"cmd":"config_result","success":false,"message":"缺少有效的 ssid 字段"})");
}

TEST_F(Agent, HostileSsidsArriveAsOneArgument)
{
    const std::string marker = root.path() + "/X";
    const std::string hostile[] = {"$(touch " + marker + ")", "a;touch " + marker, "two words", "-rf", "it's",
                                   "line\nbreak", "\xff\xfe"};
    for (const std::string& v : hostile) {
        SCOPED_TRACE(v);
        testsupport::write_file(stubs.dir() + "/.nmcli.calls", "");
        json_ptr req(cJSON_CreateObject());
        cJSON_AddStringToObject(req.get(), "cmd", "config");
        cJSON_AddStringToObject(req.get(), "ssid", v.c_str());
        cJSON_AddStringToObject(req.get(), "password", v.c_str());
        ASSERT_TRUE(ask(text(req)));
        ASSERT_TRUE(testsupport::eventually([&] { return log.has_text("connect 已执行"); }, kWait));
        log.clear();
        bool refused = v.find_first_of("\"`$|;\\") != std::string::npos;
        if (refused)
            EXPECT_TRUE(nm_changes().empty());
        else
            EXPECT_EQ(nm_changes(), (std::vector<Argv>{{"device", "wifi", "connect", v, "password", v}}));
    }
    EXPECT_FALSE(testsupport::file_exists(marker));
}

TEST_F(Agent, WifiListSwitchAndDelete)
{
    keyfile("Home.nmconnection", "Home", "wifi", "homepw");
    keyfile("Wired connection 1.nmconnection", "Wired connection 1", "ethernet");
    nm_state({{"Home"}, {"Wired connection 1", "802-3-ethernet", "eth0"}});
    json_ptr list = ask(R"({"cmd":"wifi_list_query"})");
    EXPECT_EQ(text(list),
              R"({"cmd":"wifi_list_response","list":[{"ssid":"Home","password":"homepw","active":false,"protected":false}]})");
    struct Case {
        std::string request, reply;
    } cases[] = {
        {R"({"cmd":"wifi_switch","ssid":"Home"})",
         R"({"cmd":"wifi_switch_result","success":true,"message":"WiFi 切换成功，正在连接 Home"})"},
        {R"({"cmd":"wifi_switch","ssid":"Nope"})",
         R"({"cmd":"wifi_switch_result","success":false,"message":"未找到已保存的 WiFi：Nope"})"},
        {R"({"cmd":"wifi_switch"})",
         R"({"cmd":"wifi_switch_result","success":false,"message":"缺少有效的 ssid 字段"})"},
        {R"({"cmd":"wifi_delete","ssid":"vorna"})",
         R"({"cmd":"wifi_delete_result","success":false,"message":"受保护的 WiFi 不可删除：vorna"})"},
        {R"({"cmd":"wifi_delete","ssid":"Wired connection 1"})",
         R"({"cmd":"wifi_delete_result","success":false,"message":"未找到或正在使用的 WiFi：Wired connection 1"})"},
        {R"({"cmd":"wifi_delete","ssid":"Home"})",  // connected by the switch above
         R"({"cmd":"wifi_delete_result","success":false,"message":"未找到或正在使用的 WiFi：Home"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(text(ask(c.request)), c.reply);
    }
    EXPECT_TRUE(testsupport::file_exists(keyfile_dir() + "/Wired connection 1.nmconnection"));
    EXPECT_EQ(nm_names(), (std::vector<std::string>{"Home", "Wired connection 1"}));
}

TEST_F(Agent, MalformedRequestsGetNoAnswerAndTheAgentGoesOn)
{
    send("not json", phone);
    send(R"({"cmd":"DISCOVER"})", phone);
    send(R"({"cmd":5})", phone);
    send(R"({"cmd":"nothing"})", phone);
    std::string big = R"({"cmd":"discover","pad":")" + std::string(3000, 'x') + "\"}";
    send(big, phone);
    EXPECT_FALSE(reply(phone, 500));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "WiFi配置助手: JSON 解析失败"));
    EXPECT_EQ(log.count("WiFi配置助手: JSON 解析失败"), 2);  // the text and the cut 3000 bytes
    EXPECT_EQ(str(ask(R"({"cmd":"discover"})"), "cmd"), "discover_response");
}

TEST_F(Agent, MaintenanceCommandsAreHandedOnStreamOnesAfterARebind)
{
    struct Case {
        std::string request, reply_cmd, call;
        bool rebind;
    } cases[] = {
        {R"({"cmd":"stream_mode_query"})", "stream_mode_response", "mode", true},
        {R"({"cmd":"stream_url_update","url":"https://x/?dev="})", "stream_url_result", "update https://x/?dev=", true},
        {R"({"cmd":"stream_url_query"})", "stream_url_response", "query", true},
        {R"({"cmd":"device_check"})", "device_check_response", "check", false},
        {R"({"cmd":"browser_refresh"})", "browser_result", "browser refresh", false},
        {R"({"cmd":"browser_reopen"})", "browser_result", "browser reopen", false},
        {R"({"cmd":"log_fetch","password":"x"})", "log_fetch_ready", "log", false},
    };
    const std::string rebound = "WiFi配置助手: UDP " + std::to_string(port) + " 已重新绑定";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int before = log.count(rebound);
        EXPECT_EQ(str(ask(c.request), "cmd"), c.reply_cmd);
        EXPECT_EQ(maintenance_calls().back(), c.call);
        EXPECT_EQ(log.count(rebound), before + (c.rebind ? 1 : 0));
    }
}

TEST_F(Agent, FailedRebindIsRetriedAfterAPauseWithOneLogLine)
{
    wifi_config_agent_set_retry_ms_for_test(100);
    // the port of the next socket is taken by someone else
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int other = testsupport::free_udp_port();
    a.sin_port = htons(static_cast<uint16_t>(other));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    wifi_config_agent_set_port_for_test(other);
    send(R"({"cmd":"stream_mode_query"})", phone);
    const std::string failed = "WiFi配置助手: 绑定端口 " + std::to_string(other) + " 失败: Address already in use";
    ASSERT_TRUE(testsupport::eventually([&] { return log.count(failed) >= 3; }, kWait));
    EXPECT_EQ(log.count("WiFi配置助手: 无可用 socket，100 ms 后重试绑定 UDP " + std::to_string(other)), 1);
    EXPECT_LT(log.count(failed), 100);  // a pause between tries, not a tight loop
    close(blocker);
    const std::string rebound = "WiFi配置助手: UDP " + std::to_string(other) + " 已重新绑定";
    ASSERT_TRUE(testsupport::eventually([&] { return log.has_text(rebound); }, kWait));
    phone.set_target(other);
    EXPECT_EQ(str(ask(R"({"cmd":"discover"})"), "cmd"), "discover_response");
    wifi_config_agent_set_retry_ms_for_test(2000);
}

TEST_F(Agent, SocketIsCloseOnExec)
{
    // a child started by the agent's own commands must not inherit the port
    stubs.add_script("nmcli", "ls -l /proc/$$/fd > \"$(dirname \"$0\")/fds\" 2>&1\nexit 0\n");
    ask(R"({"cmd":"config","ssid":"Home","password":"pw"})");
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::file_exists(stubs.dir() + "/fds"); }, kWait));
    ASSERT_TRUE(testsupport::eventually([&] { return log.has_text("connect 已执行"); }, kWait));
    std::string fds = testsupport::read_file(stubs.dir() + "/fds");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

}  // namespace

namespace {

// A self-check that waits at a gate, so that a burst piles up behind it.
std::mutex s_gate_mu;
std::condition_variable s_gate_cv;
bool s_gate_open = false;
std::atomic<int> s_checks{0};

// Waits until what was sent before has been taken off the socket: a
// discover sent after it is answered. Bounded, so that an agent that
// cannot answer yet does not stall the case.
void settle(int port)
{
    UdpPeer sync;
    sync.set_target(port);
    const std::string d = R"({"cmd":"discover"})";
    sync.send(std::vector<uint8_t>(d.begin(), d.end()));
    sync.receive(2000);
}

// 2,000 device_check in 10 ms took 42 s one by one: the requests that wait
// one after another are answered from one run, every sender once per
// request; a request of another kind in the burst is answered on its own,
// and the checks after it wait for it.
TEST_F(Agent, ABurstOfOneKindIsAnsweredFromOneRun)
{
    s_gate_open = false;
    s_checks = 0;
    agent_maintenance_t ops;
    ops.device_check = [](int s, const sockaddr_in* to) {
        s_checks++;
        {
            std::unique_lock<std::mutex> lock(s_gate_mu);
            s_gate_cv.wait(lock, [] { return s_gate_open; });
        }
        answer(s, to, "device_check_response");
    };
    ops.browser_ctrl = [](int s, const sockaddr_in* to, const char*) { answer(s, to, "browser_result"); };
    wifi_config_agent_set_maintenance(ops);

    UdpPeer other;
    other.set_target(port);
    constexpr int kEach = 100;
    send(R"({"cmd":"device_check"})", phone);
    ASSERT_TRUE(testsupport::eventually([] { return s_checks.load() == 1; }, kWait));
    for (int i = 0; i < kEach; i++) {
        send(R"({"cmd":"device_check"})", phone);
        send(R"({"cmd":"device_check"})", other);
        if (i == kEach / 2)
            send(R"({"cmd":"browser_refresh"})", phone);
    }
    settle(port);
    {
        std::lock_guard<std::mutex> lock(s_gate_mu);
        s_gate_open = true;
    }
    s_gate_cv.notify_all();

    auto count = [&](const UdpPeer& peer, int want, std::vector<std::string>* cmds) {
        while (static_cast<int>(cmds->size()) < want) {
            json_ptr r = reply(peer);
            if (!r)
                return;
            cmds->push_back(str(r, "cmd"));
        }
    };
    std::vector<std::string> to_phone, to_other;
    count(phone, kEach + 2, &to_phone);
    count(other, kEach, &to_other);
    EXPECT_EQ(std::count(to_phone.begin(), to_phone.end(), "device_check_response"), kEach + 1);
    EXPECT_EQ(std::count(to_phone.begin(), to_phone.end(), "browser_result"), 1);
    EXPECT_EQ(std::count(to_other.begin(), to_other.end(), "device_check_response"), kEach);
    // the held one, then one for those before the refresh, one for those after
    EXPECT_EQ(s_checks.load(), 3);
}

}  // namespace

namespace {

std::vector<std::string> reply_cmds(const UdpPeer& peer, size_t want, int timeout_ms)
{
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        auto d = peer.receive(static_cast<int>(left.count()));
        if (!d)
            break;
        json_ptr r(cJSON_ParseWithLength(reinterpret_cast<const char*>(d->data()), d->size()));
        cJSON* c = cJSON_GetObjectItem(r.get(), "cmd");
        out.push_back(cJSON_IsString(c) ? c->valuestring : "<no cmd>");
    }
    std::sort(out.begin(), out.end());
    return out;
}

class HeldAgent : public Agent {
protected:
    // The fixture's fakes, with a self-check held at the gate: what is
    // sent while the agent waits there is taken off the socket at once.
    agent_maintenance_t held_ops()
    {
        s_gate_open = false;
        s_checks = 0;
        agent_maintenance_t ops;
        ops.stream_mode_query = [](int s, const sockaddr_in* to) { answer(s, to, "stream_mode_response"); };
        ops.stream_url_query = [](int s, const sockaddr_in* to) { answer(s, to, "stream_url_response"); };
        ops.device_check = [](int s, const sockaddr_in* to) {
            if (s_checks++ == 0) {
                std::unique_lock<std::mutex> lock(s_gate_mu);
                s_gate_cv.wait(lock, [] { return s_gate_open; });
            }
            answer(s, to, "device_check_response");
        };
        return ops;
    }
    void hold()
    {
        send(R"({"cmd":"device_check"})", phone);
        ASSERT_TRUE(testsupport::eventually([] { return s_checks.load() == 1; }, kWait));
    }
    void release()
    {
        settle(port);
        {
            std::lock_guard<std::mutex> lock(s_gate_mu);
            s_gate_open = true;
        }
        s_gate_cv.notify_all();
    }
};

int s_hole = -1;   // a free number below the agent's socket, for the next one
int s_decoy = -1;  // takes the number the agent's socket had

// A stream command re-makes the socket: the requests that came with it are
// answered through the new one, not through the old number (which here
// belongs to an unrelated socket).
TEST_F(HeldAgent, RequestsAfterARebindAreAnsweredThroughTheNewSocket)
{
    wifi_config_agent_stop();
    s_hole = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(s_hole, 0);
    ASSERT_EQ(wifi_config_agent_start(), 0);
    agent_maintenance_t ops = held_ops();
    // as the real one: answer, then re-make the socket once more
    ops.stream_url_query = [](int s, const sockaddr_in* to) {
        answer(s, to, "stream_url_response");
        close(s_hole);
        s_hole = -1;
        wifi_config_agent_rebind_socket();
        s_decoy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    };
    wifi_config_agent_set_maintenance(ops);
    hold();
    for (const char* r : {R"({"cmd":"stream_url_query"})", R"({"cmd":"wifi_list_query"})", R"({"cmd":"device_check"})",
                          R"({"cmd":"discover"})"})
        send(r, phone);
    release();
    std::vector<std::string> want = {"device_check_response", "device_check_response", "discover_response",
                                     "stream_url_response", "wifi_list_response"};
    EXPECT_EQ(reply_cmds(phone, want.size(), 20000), want);
    if (s_hole >= 0)
        close(s_hole);
    if (s_decoy >= 0)
        close(s_decoy);
    s_hole = s_decoy = -1;
}

// A request whose command holds a NUL names no command and answers nobody,
// and leaves the good requests of its kind that came with it to be answered.
TEST_F(HeldAgent, ANulRequestFirstLeavesTheGoodOnesOfItsKindAnswered)
{
    wifi_config_agent_set_maintenance(held_ops());
    hold();
    const std::pair<std::string, std::string> kinds[] = {
        {"discover", "discover_response"},
        {"device_check", "device_check_response"},
        {"wifi_list_query", "wifi_list_response"},
        {"stream_mode_query", "stream_mode_response"},
        {"stream_url_query", "stream_url_response"},
    };
    std::vector<std::string> want = {"device_check_response"};  // the held one
    for (const auto& [cmd, reply_cmd] : kinds) {
        send(R"({"cmd":")" + cmd + R"(\u0000x"})", phone);
        send(R"({"cmd":")" + cmd + R"("})", phone);
        want.push_back(reply_cmd);
    }
    release();
    std::sort(want.begin(), want.end());
    EXPECT_EQ(reply_cmds(phone, want.size(), 20000), want);
    EXPECT_FALSE(reply(phone, 300));  // nothing for the refused ones
    EXPECT_EQ(log.count("WiFi配置助手: 请求的 \"cmd\" 字段含 NUL，按无效值处理"), 5);
}

int s_program(const char* url, char* out, size_t size)
{
    // the real switch restarts the browser
    int rc = network_run_quiet({"switcher", url}, 10000);
    snprintf(out, size, "%s", url);
    return rc;
}

// 10,000 requests of a kind that runs programs (stubs that return at once),
// sent at full rate by one phone: a discover from another phone is still
// answered promptly, and that phone's own request of the same kind, and
// then one of another kind, are answered without waiting for ten thousand
// runs.
TEST_F(Agent, ABurstOfAProgramRunningKindLeavesTheAgentAnswering)
{
    for (const char* p : {"nmcli", "arecord", "aplay", "pkill", "switcher"})
        stubs.add(p, 0);
    network_video_ops().is_browser_running = [] { return true; };
    network_video_ops().browser_get_stream_url_info = [](char* buf, size_t size, bool* running) {
        snprintf(buf, size, "https://play.local/?dev=1");
        *running = true;
        return 0;
    };
    network_video_ops().browser_switch_stream_url = s_program;
    struct Case {
        std::string request;  // "%d" is the request's number, for distinct requests
        std::string reply_cmd;
    } cases[] = {
        {R"({"cmd":"config","ssid":"Home","password":"secret1","action":"save"})", "config_result"},
        {R"({"cmd":"config","ssid":"Home","password":"secret1"})", "config_ack"},
        {R"({"cmd":"wifi_switch","ssid":"Home"})", "wifi_switch_result"},
        {R"({"cmd":"wifi_delete","ssid":"Home"})", "wifi_delete_result"},
        {R"({"cmd":"wifi_delete","ssid":"n%d"})", "wifi_delete_result"},
        {R"({"cmd":"wifi_list_query"})", "wifi_list_response"},
        {R"({"cmd":"device_check"})", "device_check_response"},
        {R"({"cmd":"browser_reopen"})", "browser_reopen_result"},
        {R"({"cmd":"stream_url_update","url":"https://play.local/?dev=2"})", "stream_url_result"},
    };
    constexpr int kBurst = 10000;
    constexpr int kPromptMs = 3000;  // under parallel load; one by one took minutes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        wifi_config_agent_stop();
        keyfile("Home.nmconnection", "Home", "wifi", "homepw");
        wifi_config_agent_set_maintenance(device_diag_agent_commands());
        log.clear();
        ASSERT_EQ(wifi_config_agent_start(), 0);
        const bool distinct = c.request.find("%d") != std::string::npos;
        for (int i = 0; i < kBurst; i++) {
            char text[256];
            snprintf(text, sizeof text, c.request.c_str(), i);
            send(distinct ? text : c.request, phone);
        }
        UdpPeer fresh;
        fresh.set_target(port);
        const auto start = std::chrono::steady_clock::now();
        auto elapsed_ms = [&] {
            return static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
        };
        // sent again now and then, as a phone does: one that comes while the
        // socket is full or being re-made is lost
        auto first_answer = [&](const std::string& request, const std::string& reply_cmd, int every_ms) {
            while (elapsed_ms() < kWait) {
                send(request, fresh);
                if (fresh.receive_until([&](const std::vector<uint8_t>& d) {
                        return std::string(d.begin(), d.end()).find("\"" + reply_cmd + "\"") != std::string::npos;
                    }, every_ms))
                    return true;
            }
            return false;
        };
        char own[256];
        snprintf(own, sizeof own, c.request.c_str(), kBurst);
        const bool found = first_answer(R"({"cmd":"discover"})", "discover_response", 250);
        const long discover_ms = elapsed_ms();
        // the same request from this phone is answered too (from a run that
        // answers the burst as well, or its own)
        const bool asked = first_answer(distinct ? own : c.request, c.reply_cmd, 1000);
        const long asked_ms = elapsed_ms();
        const bool later = first_answer(R"({"cmd":"wifi_switch","ssid":"Nope"})", "wifi_switch_result", 1000);
        const long later_ms = elapsed_ms();
        printf("[ burst ] %-70s discover %4ld ms, the same %6ld ms, a wifi_switch %6ld ms\n", c.request.c_str(),
               discover_ms, asked_ms, later_ms);
        EXPECT_TRUE(found);
        EXPECT_LT(discover_ms, kPromptMs);
        EXPECT_TRUE(asked);
        EXPECT_TRUE(later);
        if (distinct) {
            // the oldest waiting are dropped, with a warning per burst, not per request
            int warned = log.count("WiFi配置助手: 等待中的 wifi_delete 请求超过 16 个，丢弃最早的");
            EXPECT_GE(warned, 1);
            EXPECT_LT(warned, 20);
        }
    }
}

}  // namespace

namespace {

// An agent reply in short, for the order tables: its command, then the saved
// names of a list (the active one starred), its address or its message.
std::string summary(const json_ptr& r)
{
    if (!r)
        return "<none>";
    const cJSON* cmd = cJSON_GetObjectItem(r.get(), "cmd");
    std::string out = cJSON_IsString(cmd) ? cmd->valuestring : "<no cmd>";
    const cJSON* list = cJSON_GetObjectItem(r.get(), "list");
    if (cJSON_IsArray(list)) {
        std::vector<std::string> names;
        const cJSON* e;
        cJSON_ArrayForEach(e, list)
        {
            names.push_back(cJSON_GetObjectItem(e, "ssid")->valuestring);
            if (cJSON_IsTrue(cJSON_GetObjectItem(e, "active")))
                names.back() += "*";
        }
        std::sort(names.begin(), names.end());
        out += " ";
        for (size_t i = 0; i < names.size(); i++)
            out += (i ? "," : "") + names[i];
    }
    for (const char* key : {"url", "message"}) {
        const cJSON* v = cJSON_GetObjectItem(r.get(), key);
        if (cJSON_IsString(v))
            out += std::string(" ") + v->valuestring;
    }
    for (const char* key : {"success", "accepted"})
        if (cJSON_IsFalse(cJSON_GetObjectItem(r.get(), key)))
            out += " (false)";
    return out;
}

std::string sw(const std::string& ssid) { return R"({"cmd":"wifi_switch","ssid":")" + ssid + "\"}"; }
std::string del(const std::string& ssid) { return R"({"cmd":"wifi_delete","ssid":")" + ssid + "\"}"; }
std::string connect(const std::string& ssid, const std::string& pw)
{
    return R"({"cmd":"config","ssid":")" + ssid + R"(","password":")" + pw + "\"}";
}
std::string url(const std::string& u) { return R"({"cmd":"stream_url_update","url":")" + u + "\"}"; }
const std::string kList = R"({"cmd":"wifi_list_query"})";

// While one request runs (held at a gate), the phone sends more: they are
// carried out and answered in the order sent. A list after a delete no
// longer shows what went; a pick (a connect, a switch, a stream address)
// waiting last is replaced by a newer one, so the phone's last pick stands;
// never across another request; deletes add up. Those who asked a replaced
// pick got the newer one's answer ("WiFi 切换成功，正在连接 Home" to the one
// who asked for Work); each is told about its own, that it was replaced.
TEST_F(HeldAgent, RequestsAreCarriedOutInTheOrderSentAndTheLastPickStands)
{
    const std::string ack = "config_ack 已收到配置，即将切换 WiFi";
    const std::string to_home = "wifi_switch_result WiFi 切换成功，正在连接 Home";
    struct Case {
        const char* name;
        std::vector<std::string> requests;
        std::vector<std::string> replies;  // after the held one's
        std::vector<Argv> changes;         // what nmcli was asked to change, in turn
        std::string active;                // where the device ends
        std::vector<std::string> updates;  // the stream addresses opened
    } cases[] = {
        {"switch Home, Work, Home",
         {sw("Home"), sw("Work"), sw("Home")},
         {"wifi_switch_result WiFi 切换请求已被新的请求代替：Home (false)",
          "wifi_switch_result WiFi 切换请求已被新的请求代替：Work (false)", to_home},
         {{"device", "wifi", "connect", "Home", "password", "homepw"}},
         "Home",
         {}},
        {"connect HomeA, WorkB, HomeA",
         {connect("HomeA", "pa123456"), connect("WorkB", "pb123456"), connect("HomeA", "pa123456")},
         {"config_ack 配网请求已被新的请求代替：HomeA (false)", "config_ack 配网请求已被新的请求代替：WorkB (false)", ack},
         {{"device", "wifi", "connect", "HomeA", "password", "pa123456"}},
         "HomeA",
         {}},
        {"list, delete Work, list",
         {kList, del("Work"), kList},
         {"wifi_list_response Home,Work", "wifi_delete_result 已删除 WiFi：Work", "wifi_list_response Home"},
         {{"connection", "delete", "uuid", "uuid-Work"}},
         "",
         {}},
        {"connect Home, list, connect Work, list",
         {connect("Home", "homepw"), kList, connect("Work", "workpw"), kList},
         {ack, "wifi_list_response Home*,Work", ack, "wifi_list_response Home,Work*"},
         {{"device", "wifi", "connect", "Home", "password", "homepw"},
          {"device", "wifi", "connect", "Work", "password", "workpw"}},
         "Work",
         {}},
        {"delete Work, delete Home",
         {del("Work"), del("Home")},
         {"wifi_delete_result 已删除 WiFi：Work", "wifi_delete_result 已删除 WiFi：Home"},
         {{"connection", "delete", "uuid", "uuid-Work"}, {"connection", "delete", "uuid", "uuid-Home"}},
         "",
         {}},
        {"stream address a, b, a",
         {url("https://a/?dev="), url("https://b/?dev="), url("https://a/?dev=")},
         {"stream_url_result https://a/?dev= 推流网址切换请求已被新的请求代替 (false)",
          "stream_url_result https://b/?dev= 推流网址切换请求已被新的请求代替 (false)", "stream_url_result https://a/?dev="},
         {},
         "",
         {"update https://a/?dev="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keyfile("Home.nmconnection", "Home", "wifi", "homepw");
        keyfile("Work.nmconnection", "Work", "wifi", "workpw");
        nm_state({{"Home"}, {"Work"}});
        get_current_wifi();  // a delete takes the network as last read
        testsupport::write_file(stubs.dir() + "/.nmcli.calls", "");
        {
            std::lock_guard<std::mutex> lock(s_mu);
            s_maintenance.clear();
        }
        agent_maintenance_t ops = held_ops();
        ops.stream_url_update = [](int s, const sockaddr_in* to, const cJSON* r) {
            const char* u = cJSON_GetObjectItem(r, "url")->valuestring;
            note(std::string("update ") + u);
            json_ptr a(cJSON_CreateObject());
            cJSON_AddStringToObject(a.get(), "cmd", "stream_url_result");
            cJSON_AddStringToObject(a.get(), "url", u);
            agent_send_reply(s, to, a.get());
        };
        wifi_config_agent_set_maintenance(ops);
        hold();
        for (const std::string& r : c.requests)
            send(r, phone);
        release();
        EXPECT_EQ(summary(reply(phone)), "device_check_response");
        std::vector<std::string> got;
        for (size_t i = 0; i < c.replies.size(); i++)
            got.push_back(summary(reply(phone)));
        EXPECT_EQ(got, c.replies);
        EXPECT_FALSE(reply(phone, 300));  // each asked once, answered once
        // a connect is acknowledged before it runs
        if (!c.changes.empty() && c.changes.back()[0] == "device") {
            ASSERT_TRUE(testsupport::eventually([&] { return nm_active() == c.active; }, kWait));
        }
        EXPECT_EQ(nm_changes(), c.changes);
        EXPECT_EQ(nm_active(), c.active);
        EXPECT_EQ(maintenance_calls(), c.updates);
    }
}

// A string holding a NUL ("\u0000", or the raw byte) would be read cut
// there; such a request was dropped without a word. It gets the answer its
// kind gives to a bad value of that member, and nothing is carried out.
TEST_F(Agent, AValueHoldingANulIsAnsweredAsABadValue)
{
    wifi_config_agent_set_maintenance(device_diag_agent_commands());
    keyfile("Home.nmconnection", "Home", "wifi", "homepw");
    nm_state({{"Home"}});
    const std::string no_ssid = R"("success":false,"message":"缺少有效的 ssid 字段"})";
    struct Case {
        std::string request;
        std::vector<std::string> replies;
        const char* refused;  // the member named in the warning
    } cases[] = {
        {R"({"cmd":"config","ssid":"Ho\u0000me","password":"homepw"})", {R"({"cmd":"config_result",)" + no_ssid}, "ssid"},
        {R"({"cmd":"config","ssid":"Home","password":"home\u0000pw","action":"save"})",
         {R"({"cmd":"config_ack","accepted":true,"action":"save","message":"已收到配置，即将保存"})",
          R"({"cmd":"config_result","success":false,"message":"WiFi 保存失败"})"},
         "password"},
        {R"({"cmd":"wifi_switch","ssid":"Home\u0000"})", {R"({"cmd":"wifi_switch_result",)" + no_ssid}, "ssid"},
        {std::string(R"({"cmd":"wifi_switch","ssid":"Ho)") + '\0' + R"(me"})",
         {R"({"cmd":"wifi_switch_result",)" + no_ssid},
         "ssid"},
        {R"({"cmd":"wifi_delete","ssid":"Home\u0000x"})", {R"({"cmd":"wifi_delete_result",)" + no_ssid}, "ssid"},
        // a name cut at its NUL would read as "ssid"
        {R"({"cmd":"wifi_delete","ssid\u0000x":"Home"})", {R"({"cmd":"wifi_delete_result",)" + no_ssid}, "ssid"},
        {R"({"cmd":"log_fetch","password":"plov418\u0000junk"})",
         {R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误"})"},
         "password"},
        {R"({"cmd":"stream_url_update","url":"https://a/\u0000"})",
         {R"({"cmd":"stream_url_result","success":false,"message":"缺少有效的 url 字段"})"},
         "url"},
        // a member nobody reads changes nothing
        {R"({"cmd":"discover","note":"\u0000"})",
         {R"({"cmd":"discover_response","deviceId":"AB030100000042","name":"BoatAB-0042"})"},
         "note"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        log.clear();
        send(c.request, phone);
        for (const std::string& want : c.replies)
            EXPECT_EQ(text(reply(phone)), want);
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN,
                            std::string("WiFi配置助手: 请求的 \"") + c.refused + "\" 字段含 NUL，按无效值处理"));
    }
    // a connect with such a password runs nothing: it is acknowledged, then
    // reports its failure in the log, as a connect does
    log.clear();
    send(R"({"cmd":"config","ssid":"Home","password":"home\u0000pw"})", phone);
    EXPECT_EQ(str(reply(phone), "cmd"), "config_ack");
    EXPECT_TRUE(testsupport::eventually(
        [&] { return log.has_text("WiFi配置助手: connect 已执行 success=0 (不回 config_result)"); }, kWait));
    EXPECT_TRUE(nm_changes().empty());
    EXPECT_EQ(nm_names(), (std::vector<std::string>{"Home"}));
}

// "ufw status 2>/dev/null": at the agent's start the firewall rule is added
// and what ufw complains about stays off the controller's terminal.
TEST_F(NetFixture, FirewallCheckWritesNothingToOurTerminal)
{
    const int port = testsupport::free_udp_port();
    settings_mutable().agent_port = port;
    stubs.add("which");
    const std::string added = root.path() + "/rule-added";
    stubs.add_script("ufw", "echo 'WARN: /etc is group writable!' >&2\n"
                            "case \"$1\" in\n"
                            "status) echo 'Status: active'; [ -e '" + added + "' ] && echo '" +
                                std::to_string(port) + "/udp ALLOW Anywhere';;\n"
                            "allow) touch '" + added + "'; echo 'Rule added';;\n"
                            "esac\n"
                            "exit 0\n");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(wifi_config_agent_start(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    wifi_config_agent_stop();
    wifi_config_agent_set_port_for_test(0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "WiFi配置助手: UDP " + std::to_string(port) + " 放行成功"));
}

}  // namespace
