// The client pool against real mosquitto brokers on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/device_id.h"
#include "core/settings.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/handlers.h"
#include "mqtt/mqtt_client.h"
#include "platform/fileroot.h"
#include "support/broker.h"
#include "support/https_server.h"
#include "support/support.h"
#include "support/test_ca.h"

using namespace testsupport;

namespace {

constexpr const char* kNumber = "AB020200000001";
const std::string kApp2dev = std::string("app2dev/") + kNumber;
const std::string kSer2dev = std::string("ser2dev/") + kNumber;
const std::string kDev2app = std::string("dev2app/") + kNumber;

std::mutex s_mu;
std::vector<int> s_drive_vals;

class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_t& s = settings_mutable();
        s.startup_wait_scale = 0.001;
        s.mqtt_credential = "qeltu";
        fileroot_set(root.path());
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        deviceconfig_reset_for_test();
        // back-off 50, 200, 200 ... ms; retries of slots without a client every 100 ms
        mqtt_set_timing_for_test(50, 200, 30000, 100);
        // a slot that gave up waits 30 s before its next try, unless a case
        // shortens it; the configuration is not fetched again
        mqtt_set_recovery_timing_for_test(30000, 60000, 600000);
        mqtt_handlers().device_walk_control = [](int, pwm_ctrl_t* c) {
            std::lock_guard<std::mutex> lock(s_mu);
            s_drive_vals.push_back(c->val);
            return command_effect_t::moving;
        };
        s_drive_vals.clear();
    }
    void TearDown() override
    {
        if (worker.joinable()) {
            mqtt_stop_for_test();
            worker.join();
        }
        g_mqtt_cam_config_t->mqtt_count = 0;
        mqtt_init();  // releases every client
        mqtt_set_recovery_timing_for_test(10000, 60000, 180000);
        mqtt_handlers() = mqtt_handlers_t{};
        fileroot_set("");
    }
    void configure(const std::vector<std::string>& hosts, int port)
    {
        settings_mutable().mqtt_port = port;
        for (size_t i = 0; i < hosts.size(); i++)
            snprintf(g_mqtt_cam_config_t->mqtt_host[i], sizeof g_mqtt_cam_config_t->mqtt_host[i], "%s",
                     hosts[i].c_str());
        g_mqtt_cam_config_t->mqtt_count = static_cast<int>(hosts.size());
    }
    void start_worker()
    {
        worker = std::thread([] { thread_mqtt_reconnect(nullptr); });
    }
    static std::string connected_line(const std::string& host, int port, int slot)
    {
        return "MQTT已连接 " + host + ":" + std::to_string(port) + " (" + g_clients_t[slot].client_id + ")";
    }
    // The slot's client was accepted, the pool publishes through it, and the
    // broker logged its subscription. (The client id is read only after the
    // acceptance was logged: the log orders it after the id was written.
    // The client's own thread may connect before the pool has taken it in.)
    bool subscribed(const MosquittoBroker& b, int slot, int times = 1) const
    {
        if (!log.has_text("MQTT已连接 " + b.host() + ":" + std::to_string(b.port())) || !g_clients_t[slot].mosq.load())
            return false;
        std::string log = b.log();
        std::string line = std::string(g_clients_t[slot].client_id) + " 0 " + kSer2dev;
        int n = 0;
        for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1))
            n++;
        return n >= times;
    }
    int lines_starting(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& l : log.lines())
            n += l.second.rfind(prefix, 0) == 0;
        return n;
    }
    std::string lines_with(const std::string& text) const
    {
        std::string out;
        for (const auto& l : log.lines())
            if (l.second.find(text) != std::string::npos)
                out += l.second + "\n";
        return out;
    }
    static std::string failed_prefix(int port) { return "MQTT 连接失败 127.0.0.1:" + std::to_string(port) + " ("; }
    static size_t drives()
    {
        std::lock_guard<std::mutex> lock(s_mu);
        return s_drive_vals.size();
    }
    static std::string drive(int val)
    {
        return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":)" + std::to_string(val) +
               R"(},"pin_setctrl":{}}})";
    }

    TempDir root;
    LogCapture log;
    std::thread worker;
};

// The cases' own broker: one whose port another process holds is not
// taken for started because that process accepts the connection.
TEST(TestBroker, APortHeldByAnotherListenerIsRefused)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    BrokerOptions o;
    o.port = ntohs(a.sin_port);
    EXPECT_THROW(MosquittoBroker broker(o), std::runtime_error);
    close(fd);
}

TEST_F(Pool, SubscribesBothTopicsAndDispatches)
{
    MosquittoBroker broker;
    configure({"127.0.0.1"}, broker.port());
    start_worker();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 20000)) << broker.log();
    const std::string id = g_clients_t[0].client_id;
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, connected_line("127.0.0.1", broker.port(), 0)));
    // the start-up thread says so once its connect call has returned
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "mqtt success"); }));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "MQTT初始化结果: success=1 failure=0 total=1"));
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 1/1 活跃"); }));
    EXPECT_NE(broker.log().find(std::string(g_clients_t[0].client_id) + " 0 " + kApp2dev), std::string::npos);
    EXPECT_TRUE(mqtt_has_connected());
    EXPECT_TRUE(mqtt_is_connected());
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(mosquitto_socket(g_clients_t[0].mosq.load()), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);  // small commands go out at once

    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    log.clear();
    ASSERT_TRUE(app.publish(kApp2dev, "not json"));
    ASSERT_TRUE(app.publish(kApp2dev, ""));
    ASSERT_TRUE(app.publish(kApp2dev, drive(101)));
    ASSERT_TRUE(app.publish(kSer2dev, drive(102)));
    ASSERT_TRUE(app.publish("app2dev/someone-else", drive(103)));
    ASSERT_TRUE(eventually([] { return drives() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(s_mu);
        EXPECT_EQ(s_drive_vals, (std::vector<int>{101, 102}));
    }
    for (const auto& [level, text] : log.lines())
        EXPECT_LT(level, LOG_LEVEL_ERROR) << text;  // the bad payloads went silently
}

TEST_F(Pool, PublishesThroughEveryLiveSlot)
{
    MosquittoBroker a;
    BrokerOptions ob;
    ob.bind = "127.0.0.2";
    ob.port = a.port();
    MosquittoBroker b(ob);
    configure({"127.0.0.1", "127.0.0.2"}, a.port());
    MqttProbe pa(a.host(), a.port()), pb(b.host(), b.port());
    ASSERT_TRUE(pa.subscribe(kDev2app));
    ASSERT_TRUE(pb.subscribe(kDev2app));
    ASSERT_TRUE(pb.subscribe(kNumber));
    start_worker();
    ASSERT_TRUE(eventually([&] { return subscribed(a, 0) && subscribed(b, 1); }, 20000));
    EXPECT_STRNE(g_clients_t[0].client_id, g_clients_t[1].client_id);

    EXPECT_EQ(mqtt_publish_to_all(kDev2app.c_str(), "hello", 0), 2);
    EXPECT_TRUE(pa.wait_for(kDev2app, [](const std::string& p) { return p == "hello"; }));
    EXPECT_TRUE(pb.wait_for(kDev2app, [](const std::string& p) { return p == "hello"; }));
    EXPECT_EQ(mqtt_publish_to_topics(kDev2app.c_str(), kNumber, "both", 0), 4);
    EXPECT_TRUE(pb.wait_for(kNumber, [](const std::string& p) { return p == "both"; }));
    EXPECT_EQ(mqtt_publish_to_all(kDev2app.c_str(), nullptr, 0), 0);
    EXPECT_EQ(mqtt_publish_to_all(nullptr, "x", 0), 0);
}

// A publication the library refuses is logged, not dropped in silence, and
// a refusal that repeats is logged once for the minute (heartbeats every
// 3 s through a refused topic or a lost link must not fill the log).
TEST_F(Pool, RefusedPublicationsAreLoggedOnceAMinute)
{
    MosquittoBroker a;
    configure({"127.0.0.1"}, a.port());
    MqttProbe pa(a.host(), a.port());
    ASSERT_TRUE(pa.subscribe(kDev2app));
    start_worker();
    ASSERT_TRUE(eventually([&] { return subscribed(a, 0); }, 20000));
    const std::string refused = "MQTT 发布失败 127.0.0.1:" + std::to_string(a.port()) + " (" +
                                g_clients_t[0].client_id + ") topic=dev2app/+: ";
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(mqtt_publish_to_all("dev2app/+", "x", 0), 0);
    EXPECT_EQ(lines_starting(refused), 1) << lines_with("MQTT 发布失败");
    EXPECT_NE(lines_with(refused).find("(rc=3)"), std::string::npos) << lines_with(refused);
    // the slot itself is fine
    EXPECT_EQ(mqtt_publish_to_all(kDev2app.c_str(), "after", 0), 1);
    EXPECT_TRUE(pa.wait_for(kDev2app, [](const std::string& p) { return p == "after"; }));
}

// A broker whose access list refuses a command topic answers that
// subscription "Not authorized": the pool says which topic, which broker
// and why, for each subscription, and once for the minute (every reconnect
// meets the same refusal).
TEST_F(Pool, RefusedSubscriptionIsLoggedOnceAMinute)
{
    BrokerOptions o;
    o.subscribe_refused = {kApp2dev};
    MosquittoBroker broker(o);
    configure({"127.0.0.1"}, broker.port());
    start_worker();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 20000)) << broker.log();
    const std::string refused = "MQTT 订阅被拒绝 127.0.0.1:" + std::to_string(broker.port()) + " (" +
                                g_clients_t[0].client_id + ") topic=" + kApp2dev + ": Not authorized (reason=135)";
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_ERROR, refused); })) << lines_with("订阅");

    broker.stop();
    broker.start();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0, 2); }, 30000)) << broker.log();
    // a command on the granted topic comes after the broker's answers to
    // both subscriptions: once it is carried out, they were read
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    ASSERT_TRUE(eventually(
        [&] {
            app.publish(kSer2dev, drive(55));
            return eventually([] { return drives() > 0; }, 200);
        },
        20000));
    EXPECT_EQ(lines_starting("MQTT 订阅被拒绝"), 1) << lines_with("订阅");
}

TEST_F(Pool, TenRefusalsGiveUpAndAreAnnouncedThroughTheOtherSlot)
{
    BrokerOptions oa;
    oa.users = {{"qeltu", "not-the-device-password"}};
    MosquittoBroker a(oa);
    BrokerOptions ob;
    ob.bind = "127.0.0.2";
    ob.port = a.port();
    MosquittoBroker b(ob);
    const int port = a.port();
    configure({"127.0.0.1", "127.0.0.2"}, port);
    MqttProbe server(b.host(), b.port());
    ASSERT_TRUE(server.subscribe(kDev2app));
    ASSERT_TRUE(server.subscribe(kNumber));
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    start_worker();

    const std::string gave_up =
        "客户端 127.0.0.1:" + std::to_string(port) + " 达到最大重试次数，不再尝试连接。标记为永久失败。";
    const bool given_up = eventually([&] { return log.has(LOG_LEVEL_ERROR, gave_up); }, 60000);
    // announced once the refusing slot's callback has returned
    const bool announced = given_up && server.wait_for(kNumber);
    // the terminal: the refusal once, and once more when the slot gives up
    const std::string refused = "MQTT 连接失败 127.0.0.1:" + std::to_string(port) + ": Not authorized";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              refused + "\n" + refused +
                  "; given up after 10 refusals; tried again in 30 s, then on a wait that doubles up to 60 s, until "
                  "it connects\n");
    ASSERT_TRUE(given_up) << a.log();
    ASSERT_TRUE(announced);
    const std::string id = g_clients_t[0].client_id;
    const std::string notice = R"({"event_type":"server_failure","failed_host":"127.0.0.1","failed_port":)" +
                               std::to_string(port) + R"(,"failed_client_id":")" + id +
                               R"(","message":"MQTT server permanently disconnected after multiple retries.",)"
                               R"("message_type":9999})";
    ASSERT_TRUE(server.wait_for(kDev2app, [&](const std::string& p) { return p == notice; }));
    ASSERT_TRUE(server.wait_for(kNumber, [&](const std::string& p) { return p == notice; }));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "准备发送服务器故障通知： 127.0.0.1:" + std::to_string(port) + " (" + id + ")"));
    EXPECT_TRUE(eventually([&] {
        return log.has(LOG_LEVEL_INFO, "客户端 127.0.0.1:" + std::to_string(port) +
                                           " 将在 30 s 后再次尝试连接，之后等待逐次加倍，最长 60 s，直到连接成功");
    }));
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 1/2 活跃"); }));

    for (int n = 1; n <= 10; n++)
        EXPECT_EQ(log.count("客户端 127.0.0.1:" + std::to_string(port) + " 连接失败。重试次数: " +
                            std::to_string(n) + "/10"),
                  1)
            << n;
    EXPECT_EQ(log.count(gave_up), 1);
    EXPECT_EQ(g_clients_t[0].mosq.load(), nullptr);
    EXPECT_TRUE(g_clients_t[0].failed.load());
    EXPECT_EQ(mqtt_live_count(), 1);
    // the start's retry leaves it to its own wait, and the refusals stopped
    EXPECT_EQ(mqtt_retry_failed_clients(), 0);
    EXPECT_EQ(g_clients_t[0].mosq.load(), nullptr);
    EXPECT_EQ(server.payloads(kDev2app).size(), 1u);
    EXPECT_FALSE(log.has_text("11/10"));
}

TEST_F(Pool, AcceptanceResetsTheRefusalCount)
{
    BrokerOptions o;
    o.users = {{"qeltu", "wrong"}};
    MosquittoBroker broker(o);
    const std::string prefix = "客户端 127.0.0.1:" + std::to_string(broker.port()) + " 连接失败。重试次数: ";
    configure({"127.0.0.1"}, broker.port());
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    start_worker();
    ASSERT_TRUE(eventually([&] { return log.has_text(prefix + "3/10"); }, 30000));

    broker.stop();
    broker.set_users({{"qeltu", "qeltu"}});
    broker.start();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 30000)) << broker.log();
    EXPECT_EQ(g_clients_t[0].connect_failures.load(), 0);

    broker.stop();
    broker.set_users({{"qeltu", "wrong"}});
    broker.start();
    // counting starts again from 1
    // (the second refusal after it: the first one's lines are all written)
    const bool again = eventually([&] { return log.count(prefix + "2/10") == 2; }, 30000);
    // and the terminal says the refusal again after the connection, once
    // (while the broker restarts its port may refuse too, said as such)
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string failed = "MQTT 连接失败 127.0.0.1:" + std::to_string(broker.port()) + ": ";
    std::istringstream lines(said);
    int refusals = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == failed + "Not authorized")
            refusals++;
        else
            EXPECT_EQ(line, failed + "Connection refused") << said;
    }
    EXPECT_EQ(refusals, 2) << said;
    ASSERT_TRUE(again);
    EXPECT_EQ(log.count(prefix + "1/10"), 2);
    EXPECT_TRUE(mqtt_has_connected());
}

// A slot that gave up is tried again, one attempt each time, on a wait
// that doubles up to its longest; announced at its first giving up only,
// and said on the terminal once while the reason stays the same. Once the
// broker takes the credential, the device is back.
TEST_F(Pool, GivenUpSlotIsTriedAgainOnAGrowingWaitUntilAccepted)
{
    BrokerOptions o;
    o.users = {{"qeltu", "wrong"}};
    MosquittoBroker broker(o);
    const int port = broker.port();
    const std::string slot = "客户端 127.0.0.1:" + std::to_string(port);
    configure({"127.0.0.1"}, port);
    mqtt_set_recovery_timing_for_test(200, 800, 600000);
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    start_worker();
    // after the tenth refusal: waits of 200, 400, 800 and 800 ms, each try refused
    const bool retried = eventually([&] { return log.count(slot + " 再次尝试仍被拒绝: Not authorized") >= 3; }, 60000);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(retried) << lines_with(slot);
    const std::string refused = "MQTT 连接失败 127.0.0.1:" + std::to_string(port) + ": Not authorized";
    EXPECT_EQ(said, refused + "\n" + refused +
                        "; given up after 10 refusals; tried again in 200 ms, then on a wait that doubles up to "
                        "800 ms, until it connects\n");
    for (const char* wait : {"200 ms", "400 ms", "800 ms"})
        EXPECT_TRUE(log.has(LOG_LEVEL_INFO,
                            slot + " 将在 " + wait + " 后再次尝试连接，之后等待逐次加倍，最长 800 ms，直到连接成功"))
            << wait << "\n" << lines_with(slot);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, slot + " 再次尝试连接 (放弃后第 1 次)"));
    EXPECT_EQ(log.count(slot + " 达到最大重试次数，不再尝试连接。标记为永久失败。"), 1);
    EXPECT_EQ(lines_starting("准备发送服务器故障通知"), 1);
    EXPECT_FALSE(log.has_text("11/10"));

    broker.stop();
    broker.set_users({{"qeltu", "qeltu"}});
    broker.start();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 30000)) << lines_with(slot);
    EXPECT_FALSE(g_clients_t[0].failed.load());
    EXPECT_TRUE(eventually([] { return mqtt_is_connected(); }));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    ASSERT_TRUE(eventually(
        [&] {
            app.publish(kApp2dev, drive(60));
            return eventually([] { return drives() > 0; }, 200);
        },
        20000));
}

// No slot connected for long: the configuration is fetched again on the
// growing wait; the same list leaves the slots trying, a new one starts
// the pool again with it, and a connection ends the fetching.
TEST_F(Pool, NoConnectionForLongFetchesTheConfigurationAgain)
{
    BrokerOptions ob;
    ob.bind = "127.0.0.2";
    MosquittoBroker b(ob);
    HttpsServer config;
    config.push({200, R"({"code":200,"data":{"mqtt":["127.0.0.1"]}})"});
    config.set_default({200, R"({"code":200,"data":{"mqtt":["127.0.0.2"]}})"});
    settings_mutable().config_base_url = config.base_url();
    settings_mutable().ca_file = test_ca().ca_cert;
    configure({"127.0.0.1"}, b.port());  // nothing listens there on this port
    mqtt_set_recovery_timing_for_test(200, 800, 1000);
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    start_worker();
    const bool up = eventually([&] { return subscribed(b, 0); }, 30000);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(up) << lines_with("configuration");
    const std::string head = "no broker connected for 1 s: configuration fetched again: ";
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, head + "broker list unchanged (1 configured), its slots keep trying; "
                                               "next fetch in 200 ms while none connects"))
        << lines_with("configuration");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, head + "new broker list (1 configured), the pool starts again; "
                                               "next fetch in 400 ms while none connects"))
        << lines_with("configuration");
    for (const char* outcome : {"broker list unchanged (1 configured), its slots keep trying",
                                "new broker list (1 configured), the pool starts again"})
        EXPECT_NE(said.find(head + outcome + "; fetched again at most every 800 ms until a broker connects\n"),
                  std::string::npos)
            << said;
    EXPECT_STREQ(g_clients_t[0].host, "127.0.0.2");
    const size_t fetched = config.request_count();
    EXPECT_EQ(fetched, 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(config.request_count(), fetched);  // connected: no more fetches
}

// A refused client is not active, and each refusal logs its reason once.
TEST_F(Pool, RefusedClientIsNotActiveAndEachRefusalSaysWhy)
{
    BrokerOptions o;
    o.users = {{"qeltu", "wrong"}};
    MosquittoBroker broker(o);
    const int port = broker.port();
    const std::string refused = "客户端 127.0.0.1:" + std::to_string(port) + " 连接失败。重试次数: ";
    configure({"127.0.0.1"}, port);
    start_worker();
    ASSERT_TRUE(eventually([&] { return lines_starting(failed_prefix(port)) >= 3; }, 30000)) << broker.log();
    const int failures = lines_starting(failed_prefix(port));  // read first: refusals only grow
    EXPECT_LE(failures, lines_starting(refused));
    // the broker's reason, in the library's words
    const std::string why = failed_prefix(port) + g_clients_t[0].client_id + "): ";
    bool with_reason = false;
    for (const auto& l : log.lines())
        with_reason |= l.first == LOG_LEVEL_WARN && l.second.rfind(why, 0) == 0 && l.second.size() > why.size();
    EXPECT_TRUE(with_reason) << lines_with("MQTT 连接");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 0/1 活跃"));
    EXPECT_FALSE(log.has_text("1/1 活跃"));
}

// A listener that takes every connection and closes it at once: each
// attempt fails after its connect, and logs that once.
TEST_F(Pool, EachFailedAttemptIsLoggedOnce)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;  // the listener was shut down
            accepted++;
            close(c);
        }
    });
    configure({"127.0.0.1"}, port);
    start_worker();
    EXPECT_TRUE(eventually([&] { return lines_starting(failed_prefix(port)) >= 4; }, 30000));
    const int failures = lines_starting(failed_prefix(port));
    EXPECT_LE(failures, accepted.load());
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 0/1 活跃"));
    EXPECT_FALSE(log.has_text("1/1 活跃"));
    mqtt_stop_for_test();
    worker.join();
    g_mqtt_cam_config_t->mqtt_count = 0;
    mqtt_init();
    shutdown(fd, SHUT_RDWR);
    closer.join();
    close(fd);
}

TEST_F(Pool, ReconnectsAfterABrokerRestart)
{
    MosquittoBroker broker;
    configure({"127.0.0.1"}, broker.port());
    start_worker();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 20000));
    const std::string connected = connected_line("127.0.0.1", broker.port(), 0);

    broker.stop();
    broker.start();
    ASSERT_TRUE(eventually([&] { return log.count(connected) == 2; }, 30000)) << broker.log();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 20000));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    ASSERT_TRUE(app.publish(kApp2dev, drive(77)));
    EXPECT_TRUE(eventually([] { return drives() == 1; }));
    EXPECT_EQ(mqtt_live_count(), 1);
}

TEST_F(Pool, BrokerNotUpAtStart)
{
    const int port = free_tcp_port();
    configure({"127.0.0.1"}, port);  // nothing listens yet
    start_worker();
    // the connect goes on in the background: the slot counts as live
    ASSERT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "mqtt success"); }));
    EXPECT_TRUE(mqtt_has_connected());
    EXPECT_FALSE(mqtt_is_connected());  // what the switch question waits for
    // but not as active, and its failed attempts say why
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 0/1 活跃"); }));
    EXPECT_TRUE(eventually([&] { return lines_starting(failed_prefix(port)) >= 2; }, 30000));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN,
                        failed_prefix(port) + g_clients_t[0].client_id + "): " + strerror(ECONNREFUSED)));
    EXPECT_FALSE(log.has_text("1/1 活跃"));
    BrokerOptions o;
    o.port = port;
    MosquittoBroker broker(o);
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 30000)) << broker.log();
    EXPECT_TRUE(eventually([] { return mqtt_is_connected(); }));
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 1/1 活跃"); }));
    broker.stop();
    EXPECT_TRUE(eventually([] { return !mqtt_is_connected(); }));
    EXPECT_TRUE(mqtt_has_connected());
    // an unexpected loss is logged with its reason, and the count follows
    EXPECT_TRUE(eventually(
        [&] { return log.has_text("MQTT 连接断开 127.0.0.1:" + std::to_string(port) + " (" + g_clients_t[0].client_id); }));
    EXPECT_TRUE(eventually([&] { return log.count("MQTT 连接状态: 0/1 活跃") == 2; }));
}

// A 1 MB payload is dropped before it is parsed, so it cannot hold the
// broker's thread: the command behind it drives.
TEST_F(Pool, OversizedPayloadIsDroppedUnparsed)
{
    MosquittoBroker broker;
    configure({"127.0.0.1"}, broker.port());
    start_worker();
    ASSERT_TRUE(eventually([&] { return subscribed(broker, 0); }, 20000)) << broker.log();
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    // a valid drive command, padded to 1 MB
    std::string big = drive(150);
    big.insert(big.size() - 1, std::string(1024 * 1024, ' '));
    ASSERT_TRUE(app.publish(kApp2dev, big));
    ASSERT_TRUE(app.publish(kApp2dev, drive(151)));
    ASSERT_TRUE(eventually([] { return drives() >= 1; }));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "MQTT payload of " + std::to_string(big.size()) +
                                            " bytes dropped (limit 524288)"));
    std::lock_guard<std::mutex> lock(s_mu);
    EXPECT_EQ(s_drive_vals, std::vector<int>{151});
}

std::atomic<int> s_failed_connects{0};

// The first five connects fail at once, as a name lookup does right
// after the network came up.
int failing_connect(mosquitto* m, const char* host, int port, int keepalive)
{
    if (s_failed_connects.fetch_add(1) < 5)
        return MOSQ_ERR_EAI;
    return mosquitto_connect_async(m, host, port, keepalive);
}

TEST_F(Pool, ConnectFailingAtOnceIsRetriedByTheWatchLoop)
{
    MosquittoBroker broker;
    configure({"127.0.0.1"}, broker.port());
    mqtt_set_connect_for_test(failing_connect);
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    start_worker();
    const bool up = eventually([&] { return subscribed(broker, 0); }, 30000);
    // five failed lookups say so once; the start that gave up once
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MQTT 连接失败 127.0.0.1:" + std::to_string(broker.port()) + ": Lookup error.\n"
              "mqtt init failed after 3 retries: no broker client runs yet (1 configured); each is tried again "
              "every 100 ms, and the configuration is fetched again after 10 min without a connection\n");
    ASSERT_TRUE(up) << broker.log();
    mqtt_set_connect_for_test(nullptr);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "mqtt init failed after 3 retries"));
    EXPECT_TRUE(log.has_text("mosquitto_connect_async 失败，主机 127.0.0.1:" + std::to_string(broker.port())));
    EXPECT_EQ(log.count("未能为 127.0.0.1:" + std::to_string(broker.port()) + " 添加 MQTT 客户端"), 5);
    EXPECT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 1/1 活跃"); }));
}

TEST_F(Pool, NoBrokerConfigured)
{
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    start_worker();
    const bool failed = eventually([&] { return log.has(LOG_LEVEL_ERROR, "mqtt init failed after 3 retries"); }) &&
                        eventually([&] { return log.has(LOG_LEVEL_INFO, "MQTT 连接状态: 0/0 活跃"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mqtt init failed after 3 retries: no broker configured; the configuration is fetched again after "
              "10 min without a connection\n");
    ASSERT_TRUE(failed);
    for (int r = 1; r <= 3; r++)
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "wait... mqtt reconect,retry:" + std::to_string(r) + "/3"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "MQTT初始化结果: success=0 failure=0 total=0"));
    EXPECT_FALSE(mqtt_has_connected());
    EXPECT_EQ(mqtt_publish_to_all(kDev2app.c_str(), "x", 0), 0);
}

}  // namespace
