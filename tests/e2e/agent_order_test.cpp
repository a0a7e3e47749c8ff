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
        // a connect to "Slow" hangs for 90 s or until the case lets it go
        stubs.add_script("nmcli", "if [ \"$1 $2 $3 $4\" = 'device wifi connect Slow' ]; then\n"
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
    void send(const std::string& text) { app.send(std::vector<uint8_t>(text.begin(), text.end())); }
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
    app.set_target(agent_port());
    // the agent starts once the device is online: it answers then
    ASSERT_TRUE(eventually(
        [&] {
            send(R"({"cmd":"discover"})");
            return next_answer(1000) == "discover_response";
        },
        kStateWaitMs))
        << log_text();
    while (!next_answer(500).empty()) {
        // the answers of discovers sent while it was slow to come
    }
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

}  // namespace
