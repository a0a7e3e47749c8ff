// The broker pool through the real program: a broker that refuses the
// command topics, one that comes up late, one that refuses the credential
// until the controller gives up, a broker name that resolves late, a
// refused device number, and a configuration answer that names no broker.
#include <fstream>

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

// The controller's own time (ms, UTC) of the first log line holding text,
// from the line's "YYYY-MM-DD HH:MM:SS.mmm" stamp; -1 when there is none.
int64_t logged_at_ms(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return -1;
    const size_t nl = log.rfind('\n', at);
    const size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::tm tm{};
    int ms = 0;
    if (sscanf(log.c_str() + begin, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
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
    // and the terminal, once for each (said before the log line)
    const std::string said = read_file(root.path() + "/stderr.txt");
    for (const std::string& topic : {kApp2dev, kSer2dev})
        EXPECT_EQ(count_of(said, "MQTT 订阅被拒绝 127.0.0.1:" + std::to_string(broker.port()) + " topic=" + topic +
                                     ": Not authorized; commands on this topic do not reach the vehicle (its "
                                     "heartbeats still go out), asked again at each reconnect\n"),
                  1u)
            << said;
}

// A broker that refuses the credential until the controller gives up, then
// takes it (the password file fixed, the broker started again on its port):
// the slot is tried again and the vehicle is back within two minutes of
// giving up, by the controller's own log. The refusals' back-off is
// shortened; the waits after giving up are the built-in ones.
TEST_F(Controller, BrokerTakingTheCredentialAfterTheGivingUpGetsTheDeviceBack)
{
    BrokerOptions o;
    o.users = {{"qeltu", "not-the-device-password"}};
    MosquittoBroker broker(o);
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    extra_settings = ",\n  \"mqtt_backoff_scale\": 0.1";
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    const std::string host = "127.0.0.1:" + std::to_string(broker.port());
    const std::string gave_up = "客户端 " + host + " 达到最大重试次数，不再尝试连接。标记为永久失败。";
    ASSERT_TRUE(log_has(gave_up)) << log_text();
    broker.stop();
    broker.set_users({{"qeltu", "qeltu"}});
    broker.start();
    const std::string connected = "MQTT已连接 " + host;
    ASSERT_TRUE(log_has(connected)) << log_text();
    const std::string log = log_text();
    const int64_t given_up_at = logged_at_ms(log, gave_up);
    const int64_t connected_at = logged_at_ms(log, connected);
    ASSERT_GE(given_up_at, 0) << log;
    ASSERT_GE(connected_at, 0) << log;
    EXPECT_LE(connected_at - given_up_at, 120000) << log;
    RecordProperty("connected_after_giving_up_ms", std::to_string(connected_at - given_up_at));
    EXPECT_NE(log.find("客户端 " + host + " 将在 10 s 后再次尝试连接，之后等待逐次加倍，最长 60 s，直到连接成功"),
              std::string::npos)
        << log;
    const std::string said = read_file(root.path() + "/stderr.txt");
    EXPECT_EQ(count_of(said, "MQTT 连接失败 " + host + ": Not authorized; given up after 10 refusals; tried again "
                                                       "in 10 s, then on a wait that doubles up to 60 s, until it "
                                                       "connects\n"),
              1u)
        << said;
}

// A broker name that resolves only 20 s after the start (the case's own
// hosts file in a mount namespace of its own, where names resolve from
// that file alone): the slot is tried again and connects, and the terminal
// says that it will be, not that it failed for good.
TEST_F(Controller, BrokerNameResolvingLateIsConnected)
{
    if (run_status({"unshare", "-m", "true"}, 10000) != 0)
        GTEST_SKIP() << "no mount namespace for this user";
    const std::string hosts = root.file("hosts", "127.0.0.1 localhost\n::1 localhost\n");
    const std::string nss = root.file("nsswitch.conf", "hosts: files\n");
    launcher = {"unshare", "-m", "--", "sh", "-c",
                "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && exec \"$3\"",
                "sh", hosts, nss};
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, R"({"code":200,"message":"ok","data":{"mqtt":["broker.vehicle.test"],)"
                             R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})"});
    write_settings(broker.port(), config.base_url());
    const int64_t started = now_ms();
    ASSERT_TRUE(start());
    const std::string host = "broker.vehicle.test:" + std::to_string(broker.port());
    const std::string lookup_failed = "mosquitto_connect_async 失败，主机 " + host;
    ASSERT_TRUE(log_has(lookup_failed)) << log_text();
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(started + 20000)));
    {
        // appended in place: the bind mount holds this file
        std::ofstream out(hosts, std::ios::app);
        out << "127.0.0.1 broker.vehicle.test\n";
    }
    const std::string connected = "MQTT已连接 " + host;
    ASSERT_TRUE(log_has(connected)) << log_text();
    const std::string log = log_text();
    const int64_t failed_at = logged_at_ms(log, lookup_failed);
    const int64_t connected_at = logged_at_ms(log, connected);
    EXPECT_LE(connected_at - failed_at, 120000) << log;
    RecordProperty("connected_after_first_lookup_ms", std::to_string(connected_at - failed_at));
    const std::string said = read_file(root.path() + "/stderr.txt");
    EXPECT_EQ(count_of(said, "mqtt init failed after 3 retries: no broker client runs yet (1 configured); each is "
                             "tried again every 10 s, and the configuration is fetched again after 3 min without a "
                             "connection\n"),
              1u)
        << said;
}

// A device number the controller refuses: the vehicle runs on the
// placeholder topics, and the terminal says so and names them.
struct refused_number_t {
    const char* name;
    const char* number;
    const char* why;
};

void PrintTo(const refused_number_t& c, std::ostream* os) { *os << c.name; }

class ControllerRefusedNumber : public Controller, public ::testing::WithParamInterface<refused_number_t> {};

TEST_P(ControllerRefusedNumber, IsSaidWithThePlaceholderTopics)
{
    const refused_number_t& c = GetParam();
    write_file(install + "/Deviceld.txt", std::string(c.number) + "\n");
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    const std::string p = "00000000000000";
    ASSERT_TRUE(eventually([&] { return broker.log().find(" 0 app2dev/" + p) != std::string::npos; }, kStateWaitMs))
        << broker.log();
    const std::string said = read_file(root.path() + "/stderr.txt");
    EXPECT_EQ(count_of(said, std::string("device number refused: ") + c.why +
                                 "; the vehicle takes commands only on the placeholder topics app2dev/" + p +
                                 " and ser2dev/" + p + " and answers on dev2app/" + p + " and " + p +
                                 " until it is renamed\n"),
              1u)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ControllerRefusedNumber,
    ::testing::Values(refused_number_t{"NotForATopic", "AB0202/2345678",
                                       "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202/2345678"},
                      refused_number_t{"UnknownType", "AB020100000001",
                                       "type code 0201 of AB020100000001 is not a known device type"}),
    [](const ::testing::TestParamInfo<refused_number_t>& i) { return std::string(i.param.name); });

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
