// The broker pool through the real program: a broker that refuses the
// command topics, one that comes up late, and a configuration answer that
// names no broker.
#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

const std::string kApp2dev = std::string("app2dev/") + kNumber;
const std::string kSer2dev = std::string("ser2dev/") + kNumber;

// The client id in "MQTT已连接 127.0.0.1:<port> (<id>)", or "".
std::string client_id_of(const std::string& log, int port)
{
    const std::string connected = "MQTT已连接 127.0.0.1:" + std::to_string(port) + " (";
    const size_t at = log.find(connected);
    if (at == std::string::npos)
        return "";
    const size_t from = at + connected.size();
    const size_t end = log.find(')', from);
    return end == std::string::npos ? "" : log.substr(from, end - from);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A broker whose access list refuses both command topics takes the
// heartbeats but delivers no command: the log says so, per topic.
TEST_F(Controller, BrokerRefusingTheCommandTopicsIsLogged)
{
    BrokerOptions o;
    o.subscribe_refused = {"app2dev/#", "ser2dev/#"};
    MosquittoBroker broker(o);
    HttpsServer config;
    start_tank(broker, config);
    const std::string id = client_id_of(log_text(), broker.port());
    ASSERT_EQ(id.size(), 8u) << log_text();
    const std::string slot = "127.0.0.1:" + std::to_string(broker.port()) + " (" + id + ")";
    for (const std::string& topic : {kApp2dev, kSer2dev})
        EXPECT_TRUE(log_has("MQTT 订阅被拒绝 " + slot + " topic=" + topic + ": Not authorized (reason=135)\n"))
            << log_text();
}

// A broker that comes up after the heartbeat thread gave up waiting for the
// switch question still gets the sequence request (3019), once connected.
TEST_F(Controller, BrokerUpLateGetsTheSequenceRequest)
{
    MosquittoBroker broker;
    broker.stop();
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(log_has("MQTT未就绪，跳过首次验证开关查询(3013)")) << log_text();
    // Up right after a failed attempt: the next one is seconds away, so the
    // probe listens before the device can connect.
    const std::string failed = "MQTT 连接失败 127.0.0.1:" + std::to_string(broker.port()) + " (";
    const size_t failures = count_of(log_text(), failed);
    ASSERT_TRUE(eventually([&] { return count_of(log_text(), failed) > failures; }, kStateWaitMs)) << log_text();
    broker.start();
    MqttProbe backend(broker.host(), broker.port());
    ASSERT_TRUE(backend.subscribe(kNumber));
    ASSERT_FALSE(log_text().find("MQTT已连接") != std::string::npos) << "connected before the probe listened";
    ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    EXPECT_TRUE(backend.wait_for(
        kNumber, [](const std::string& p) { return p.find(R"("message_type":3019)") != std::string::npos; },
        10000))
        << log_text();
}

// An error answer without "message" means the default broker, as one with
// it does: the device is not left without a broker.
TEST_F(Controller, ErrorAnswerWithoutMessageConnectsToTheDefaultBroker)
{
    MosquittoBroker broker;  // the settings' default broker is 127.0.0.1
    HttpsServer config;
    config.set_default({200, R"({"code":500})"});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    EXPECT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    EXPECT_NE(log_text().find("code error"), std::string::npos);
}

}  // namespace
