// The setup agent of the running controller, as the phone app meets it:
// what it is asked while a Wi-Fi connect hangs is carried out in the order
// asked, once the connect ends.
#include "controller_fixture.h"
#include "support/udp_peer.h"

using namespace testsupport;
using namespace e2e;

namespace {

class ControllerAgent : public Controller {
protected:
    void SetUp() override
    {
        Controller::SetUp();
        release = root.path() + "/release";
        // a connect to "Slow", or the save of it, hangs for 90 s or until
        // the case lets it go
        stubs.add_script("nmcli", "if [ \"$1 $2 $3 $4\" = 'device wifi connect Slow' ] ||\n"
                                  "   [ \"$1 $2 $5 $6\" = 'connection add con-name Slow' ]; then\n"
                                  "  n=0; while [ ! -e '" + release + "' ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done\n"
                                  "fi\n");
    }
    void TearDown() override
    {
        write_file(release, "");
        Controller::TearDown();
    }
    int agent_port() const
    {
        cJSON* j = cJSON_Parse(read_file(settings_file).c_str());
        int port = cJSON_GetObjectItem(j, "agent_port")->valueint;
        cJSON_Delete(j);
        return port;
    }
    // The networks nmcli was asked to connect to, in turn.
    std::vector<std::string> connects() const
    {
        std::vector<std::string> out;
        for (const auto& c : stubs.calls("nmcli"))
            if (c.size() >= 4 && c[0] == "device" && c[1] == "wifi" && c[2] == "connect")
                out.push_back(c[3]);
        return out;
    }
    void send(const std::string& text, const UdpPeer& from) const
    {
        from.send(std::vector<uint8_t>(text.begin(), text.end()));
    }
    void send(const std::string& text) const { send(text, app); }
    // The next answer to `from` in short: its command, whether it holds
    // (success or accepted) and its message; "" after the wait.
    static std::string answer_of(const UdpPeer& from, int timeout_ms = kStateWaitMs)
    {
        auto d = from.receive(timeout_ms);
        if (!d)
            return "";
        cJSON* j = cJSON_ParseWithLength(reinterpret_cast<const char*>(d->data()), d->size());
        std::string out = "<no cmd>";
        if (const cJSON* cmd = cJSON_GetObjectItem(j, "cmd"); cJSON_IsString(cmd))
            out = cmd->valuestring;
        for (const char* key : {"success", "accepted"})
            if (const cJSON* v = cJSON_GetObjectItem(j, key); cJSON_IsBool(v))
                out += cJSON_IsTrue(v) ? " true" : " false";
        if (const cJSON* m = cJSON_GetObjectItem(j, "message"); cJSON_IsString(m))
            out += std::string(" ") + m->valuestring;
        cJSON_Delete(j);
        return out;
    }
    // Once the agent answers a discover (it starts when the device is
    // online), with the answers to the discovers sent meanwhile taken.
    void wait_for_agent()
    {
        app.set_target(agent_port());
        ASSERT_TRUE(eventually(
            [&] {
                send(R"({"cmd":"discover"})");
                return next_answer(1000) == "discover_response";
            },
            kStateWaitMs))
            << log_text();
        while (!next_answer(500).empty()) {
        }
    }
    // The "cmd" of the next answer, or "" after the wait.
    std::string next_answer(int timeout_ms = kStateWaitMs)
    {
        auto d = app.receive(timeout_ms);
        if (!d)
            return "";
        cJSON* j = cJSON_ParseWithLength(reinterpret_cast<const char*>(d->data()), d->size());
        const cJSON* cmd = cJSON_GetObjectItem(j, "cmd");
        std::string out = cJSON_IsString(cmd) ? cmd->valuestring : "<no cmd>";
        cJSON_Delete(j);
        return out;
    }

    std::string release;
    UdpPeer app;
};

std::string config_connect(const std::string& ssid)
{
    return R"({"cmd":"config","ssid":")" + ssid + R"(","password":"secret12","action":"connect"})";
}

// While a connect to "Slow" hung, the phone picked HomeA, WorkB and HomeA
// again: nmcli ran Slow, HomeA, WorkB and the device was left on WorkB, the
// second HomeA answered from the first. Now the last pick stands: after
// Slow, HomeA alone, each request answered once, the list asked after them
// answered after them.
TEST_F(ControllerAgent, ConnectsBehindAHeldOneEndOnTheLastPick)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    ASSERT_NO_FATAL_FAILURE(wait_for_agent());
    send(config_connect("Slow"));
    ASSERT_EQ(next_answer(), "config_ack");
    ASSERT_TRUE(eventually([&] { return !connects().empty(); }, kStateWaitMs)) << log_text();
    for (const char* ssid : {"HomeA", "WorkB", "HomeA"})
        send(config_connect(ssid));
    send(R"({"cmd":"wifi_list_query"})");
    // a discover is answered at once: what was sent before it has been taken in
    send(R"({"cmd":"discover"})");
    ASSERT_EQ(next_answer(), "discover_response");
    EXPECT_EQ(connects(), (std::vector<std::string>{"Slow"}));

    write_file(release, "");
    std::vector<std::string> answers;
    for (int i = 0; i < 4; i++)
        answers.push_back(next_answer());
    EXPECT_EQ(answers, (std::vector<std::string>{"config_ack", "config_ack", "config_ack", "wifi_list_response"}));
    EXPECT_EQ(next_answer(500), "");
    EXPECT_EQ(connects(), (std::vector<std::string>{"Slow", "HomeA"})) << log_text();
    EXPECT_TRUE(controller.running());
}

// Behind a held save, a switch to Home from one phone and one to Cafe from
// another (or a connect to NetA, then NetB): Cafe alone was tried, and both
// phones were told "WiFi 切换成功，正在连接 Cafe" (both connects "accepted":
// true). Each is told about its own request: the replaced one that a newer
// request replaced it, the other its result.
TEST_F(ControllerAgent, TwoPhonesBehindAHeldSaveAreEachAnsweredAboutTheirOwn)
{
    MosquittoBroker broker;
    HttpsServer config;
    for (const char* ssid : {"Home", "Cafe", "NetA", "NetB"})
        root.file(std::string("etc/NetworkManager/system-connections/") + ssid + ".nmconnection",
                  std::string("[connection]\nid=") + ssid + "\ntype=wifi\n\n[wifi-security]\npsk=pw" + ssid + "123\n");
    start_tank(broker, config);
    ASSERT_NO_FATAL_FAILURE(wait_for_agent());
    UdpPeer first, second;
    first.set_target(agent_port());
    second.set_target(agent_port());
    send(R"({"cmd":"config","ssid":"Slow","password":"slowpw12","action":"save"})");
    ASSERT_EQ(answer_of(app), "config_ack true 已收到配置，即将保存");
    // the save hangs in nmcli now
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& c : stubs.calls("nmcli"))
                if (c.size() >= 2 && c[0] == "connection" && c[1] == "add")
                    return true;
            return false;
        },
        kStateWaitMs))
        << log_text();
    struct Case {
        const char* name;
        std::string first, second;
        std::string first_answer, second_answer;
        std::string connected;
    } cases[] = {
        {"switch Home, then Cafe", R"({"cmd":"wifi_switch","ssid":"Home"})", R"({"cmd":"wifi_switch","ssid":"Cafe"})",
         "wifi_switch_result false WiFi 切换请求已被新的请求代替：Home",
         "wifi_switch_result true WiFi 切换成功，正在连接 Cafe", "Cafe"},
        {"connect NetA, then NetB", config_connect("NetA"), config_connect("NetB"),
         "config_ack false 配网请求已被新的请求代替：NetA", "config_ack true 已收到配置，即将切换 WiFi", "NetB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.first, first);
        send(c.second, second);
    }
    // a discover is answered at once: what was sent before it has been taken in
    send(R"({"cmd":"discover"})");
    ASSERT_EQ(next_answer(), "discover_response");
    write_file(release, "");
    EXPECT_EQ(answer_of(app), "config_result true WiFi 配置已保存");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_of(first), c.first_answer);
        EXPECT_EQ(answer_of(second), c.second_answer);
    }
    EXPECT_EQ(answer_of(first, 500), "");
    EXPECT_EQ(answer_of(second, 500), "");
    ASSERT_TRUE(eventually([&] { return connects().size() == 2; }, kStateWaitMs)) << log_text();
    EXPECT_EQ(connects(), (std::vector<std::string>{cases[0].connected, cases[1].connected}));
    EXPECT_TRUE(controller.running());
}

}  // namespace
