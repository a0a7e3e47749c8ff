// Heartbeat and turret-angle reports, received by a real subscriber on a
// local broker; the sensors are the device-control ones on the sim bus.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "control/sensors.h"
#include "core/device_id.h"
#include "core/device_state.h"
#include "core/settings.h"
#include "core/threads.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/handlers.h"
#include "mqtt/heartbeat.h"
#include "mqtt/mqtt_client.h"
#include "platform/fileroot.h"
#include "platform/i2c.h"
#include "platform/i2c_sim.h"
#include "support/broker.h"
#include "support/support.h"

using namespace testsupport;

namespace {

constexpr const char* kNumber = "AB020200000001";
// Channel that heartbeats are copied to; connect() also uses it for its ready check, and most
// tests use it for their markers.
const std::string kDev2app = std::string("dev2app/") + kNumber;
// Topic of the turret-angle reports that angles() collects.
const std::string kAngleTopic = std::string("dev_rtinfo/") + kNumber;

// Volts on channel 2 for a turret angle.
double volts_of(double degrees) { return degrees * 5.05 / 360.0; }

// Every test runs against its own MosquittoBroker and temporary file root, with device state
// rebuilt from scratch in SetUp and torn down again in TearDown.
class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_t& s = settings_mutable();
        s.startup_wait_scale = 0.001;
        s.mqtt_credential = "qeltu";
        s.i2c_device = "/dev/i2c-2";
        fileroot_set(root.path());
        // The number in this file becomes the device's topic suffix; the heartbeat's ID field
        // echoes it as "app2dev/AB020200000001".
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        // Linux reports this zone in millidegrees: 48500 is the "48.50°C" expected in the
        // heartbeat body.
        root.file("sys/class/thermal/thermal_zone0/temp", "48500\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        deviceconfig_reset_for_test();
        i2c::select_backend(i2c::Backend::Sim);
        // Clears earlier channel voltages before this test sets its own; channel 2, the angle
        // input, is left for each test to set.
        i2c_sim::reset();
        i2c_sim::set_channel_volts(0, 4.2);
        i2c_sim::set_channel_volts(1, 4.3);
        // Closes first so the init below opens the simulated bus fresh, even after a test that
        // failed before its TearDown.
        hardware_iic_close();
        ASSERT_EQ(hardware_iic_init(), 0);
        mqtt_set_timing_for_test(50, 200, 30000, 100);
        mqtt_handlers_t& h = mqtt_handlers();
        // Wires the real sensor functions into the handler table, so heartbeats and angle reports
        // read through the simulated bus.
        h.ads1115_read_channel = ads1115_read_channel;
        h.heat_tem = heat_tem;
        h.tank_angle = tank_angle;
        h.low_pass_filter_360 = low_pass_filter_360;
        h.set_tank_angle_count = set_tank_angle_count;
        h.set_tank_angle_count_clear = set_tank_angle_count_clear;
        h.get_tank_angle_count = get_tank_angle_count;
        heartbeat_reset_for_test();
        // The angle pass counter starts at zero; AngleReportEveryThirdPassOnTurretTanks counts on
        // that.
        set_tank_angle_count_clear();
        // 202 is one of the turret tanks, so angle reports are on unless a test changes the type.
        g_device_type.store(202);
    }
    void TearDown() override
    {
        // Only tests that started the reconnect thread need it stopped and joined.
        if (worker.joinable()) {
            mqtt_stop_for_test();
            worker.join();
        }
        // The host count is zeroed before mqtt_init so the next test starts with no broker
        // configured.
        g_mqtt_cam_config_t->mqtt_count = 0;
        mqtt_init();
        mqtt_handlers() = mqtt_handlers_t{};
        hardware_iic_close();
        g_device_type.store(0);
        fileroot_set("");
    }
    // The pool on the broker, subscribed; the probe listening.
    void connect()
    {
        // The probe subscribes before the device connects, so no publication of the device is
        // missed.
        probe = std::make_unique<MqttProbe>(broker.host(), broker.port());
        ASSERT_TRUE(probe->subscribe(kDev2app));
        ASSERT_TRUE(probe->subscribe(kNumber));
        ASSERT_TRUE(probe->subscribe(kAngleTopic));
        settings_mutable().mqtt_port = broker.port();
        snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "127.0.0.1");
        g_mqtt_cam_config_t->mqtt_count = 1;
        worker = std::thread([] { thread_mqtt_reconnect(nullptr); });
        // The reconnect loop may take several tries; up to 20000 ms is allowed.
        ASSERT_TRUE(eventually([&] { return log.has_text("MQTT已连接 127.0.0.1"); }, 20000));
        // the device's own publications can overtake its connection: wait until one arrives
        ASSERT_TRUE(eventually(
            [&] {
                // Republishes on each try, 200 ms apart, until the probe has seen one arrive,
                // which proves the device's publications now reach the subscriber.
                mqtt_publish_to_all(kDev2app.c_str(), "ready", 0);
                return probe->wait_for(kDev2app, [](const std::string& p) { return p == "ready"; }, 200);
            },
            20000));
        // Drops the ready payloads so each test sees only its own.
        probe->clear();
    }
    std::vector<std::string> angles()
    {
        return probe->payloads(kAngleTopic);
    }

    TempDir root;
    LogCapture log;
    MosquittoBroker broker;
    std::unique_ptr<MqttProbe> probe;
    std::thread worker;
};

TEST_F(Heartbeat, BodyEveryThirtyPasses)
{
    connect();
    // 29 passes stay below the 30-pass interval, so no heartbeat may go out yet.
    for (int i = 0; i < 29; i++)
        beat_pass();
    // The marker is published after the 29 passes; once it arrives, any heartbeat they sent would
    // already be there.
    mqtt_publish_to_all(kDev2app.c_str(), "marker", 0);
    ASSERT_TRUE(probe->wait_for(kDev2app, [](const std::string& p) { return p == "marker"; }));
    EXPECT_EQ(probe->payloads(kDev2app), std::vector<std::string>{"marker"});  // none yet
    beat_pass();
    ASSERT_TRUE(probe->wait_for(kNumber));
    ASSERT_TRUE(probe->wait_for(kDev2app, [](const std::string& p) { return p != "marker"; }));
    // The 30th pass sends and resets the counter to zero.
    EXPECT_EQ(g_heartbeat_count, 0);

    const std::string beat = probe->payloads(kNumber).at(0);
    // The same body goes to both topics; index 1 skips the marker.
    EXPECT_EQ(probe->payloads(kDev2app).at(1), beat);
    // body before head, keys in order, every value a string
    const std::string ip = g_ip_address;
    in_addr a{};
    // The ip field must hold a valid dotted IPv4 address.
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_EQ(beat, R"({"body":{"ip":")" + ip + R"(","ID":"app2dev/AB020200000001","V":"10.50","I":"2.50",)"
                    R"("Tem":"48.50°C","version":"unknown"},"head":{"message_type":1}})");
}

TEST_F(Heartbeat, NothingWithoutABroker)
{
    for (int i = 0; i < 40; i++)
        beat_pass();
    // With no connection the counter keeps climbing past 30 instead of resetting.
    EXPECT_EQ(g_heartbeat_count, 40);  // counted on; the first live pass sends at once
    EXPECT_GE(get_tank_angle_count(), 40);
}

TEST_F(Heartbeat, AngleReportsAroundTheLimitZones)
{
    connect();
    // 170 degrees is 170 × 5.05 / 360, about 2.385 V.
    i2c_sim::set_channel_volts(2, volts_of(170));
    // the first ten reports filter from the reference 0; then the reference
    // is a fresh reading and a steady 170 reads 170, reported as 160
    for (int i = 0; i < 11; i++)
        angle_mqtt_send();
    ASSERT_TRUE(eventually([&] { return angles().size() == 11; }));
    EXPECT_EQ(angles().back(), R"({"type":"tank_angle","angle":160})");

    // The filter moves 70 % of the way from the previous value: 170 + 0.7 × (190 − 170) = 184.
    i2c_sim::set_channel_volts(2, volts_of(190));  // filtered 184
    angle_mqtt_send();
    ASSERT_TRUE(eventually([&] { return angles().size() == 12; }));
    EXPECT_EQ(angles().back(), R"({"type":"tank_angle","angle":200})");

    i2c_sim::set_channel_volts(2, volts_of(100));
    angle_mqtt_send();
    ASSERT_TRUE(eventually([&] { return angles().size() == 13; }));
    cJSON* doc = cJSON_Parse(angles().back().c_str());
    ASSERT_NE(doc, nullptr);
    // 170 + 0.7 × (100 − 170) = 121.
    EXPECT_NEAR(cJSON_GetObjectItem(doc, "angle")->valuedouble, 121, 0.1);  // 70 % of the way from 170
    cJSON_Delete(doc);
}

TEST_F(Heartbeat, AngleZeroIsNeverSent)
{
    connect();
    // Zero volts reads as angle 0, which angle_mqtt_send skips each time.
    i2c_sim::set_channel_volts(2, 0);
    for (int i = 0; i < 12; i++)
        angle_mqtt_send();
    mqtt_publish_to_all(kAngleTopic.c_str(), "marker", 0);
    ASSERT_TRUE(probe->wait_for(kAngleTopic));
    // Only the marker arrived, so none of the 12 passes published.
    EXPECT_EQ(angles(), std::vector<std::string>{"marker"});
}

// Every third pass reports the angle on the tanks 0202 to 0204 only.
TEST_F(Heartbeat, AngleReportEveryThirdPassOnTurretTanks)
{
    connect();
    i2c_sim::set_channel_volts(2, volts_of(90));
    // 206 is not a turret tank, so its nine passes must send no angle; the nine passes of 202 send
    // three, one every third pass.
    for (int type : {206, 202}) {
        g_device_type.store(type);
        for (int i = 0; i < 9; i++)
            beat_pass();
        // After nine passes, a multiple of three, the counter is back to zero for either type.
        EXPECT_EQ(get_tank_angle_count(), 0);
    }
    mqtt_publish_to_all(kAngleTopic.c_str(), "marker", 0);
    // Three reports from 202 and then the marker make four.
    ASSERT_TRUE(eventually([&] { return angles().size() == 4; }));
    EXPECT_EQ(angles().back(), "marker");
}

TEST_F(Heartbeat, RobotDogEndsAfterTheSwitchQuestion)
{
    connect();
    g_device_type.store(501);
    // For type 501 the beat thread returns on its own; a 20-second wait guards against a hang.
    auto done = std::async(std::launch::async, [] { return thread_mqtt_beat(nullptr); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s_webrtc_index.load(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "thread_mqtt_beat start"));
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "verify_open_index_init is not part of this build yet"));
    mqtt_publish_to_all(kDev2app.c_str(), "marker", 0);
    ASSERT_TRUE(probe->wait_for(kDev2app));
    // The thread sent no heartbeat before ending; only the marker is on the channel.
    EXPECT_EQ(probe->payloads(kDev2app), std::vector<std::string>{"marker"});
}

// -1 means the question was never asked, 0 asked while disconnected, 1 asked while connected.
std::atomic<int> s_question_connected{-1};

// The switch question waits for a broker that accepted the device, not for
// a client that is still connecting (a question sent then is lost).
TEST_F(Heartbeat, SwitchQuestionWaitsForTheFirstConnection)
{
    // With the broker down, the client is created but never accepted.
    broker.stop();
    settings_mutable().mqtt_port = broker.port();
    snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "127.0.0.1");
    g_mqtt_cam_config_t->mqtt_count = 1;
    s_question_connected.store(-1);
    mqtt_handlers().verify_open_index_init = [] {
        s_question_connected.store(mqtt_is_connected() ? 1 : 0);
        return 0;
    };
    g_device_type.store(501);  // the thread ends after the question
    worker = std::thread([] { thread_mqtt_reconnect(nullptr); });
    ASSERT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "mqtt success"); }));
    auto done = std::async(std::launch::async, [] { return thread_mqtt_beat(nullptr); });
    // Still running after 2 s: the beat thread is blocked waiting for a connection.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    EXPECT_EQ(s_question_connected.load(), -1);  // the client exists, but nothing accepted it
    broker.start();
    // Once the broker accepts, the question goes out and the thread ends.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s_question_connected.load(), 1);
    // The thread waited rather than logging that MQTT was not ready.
    EXPECT_FALSE(log.has_text("MQTT未就绪"));
}

std::atomic<int> s_sequence_asked{0};
std::atomic<int> s_sequence_asked_connected{0};

// The once-a-run sequence request (3019) waits in the passes for a broker
// that accepted the device, as the switch question does: a client that is
// still connecting would lose it.
TEST_F(Heartbeat, SequenceRequestWaitsForTheConnection)
{
    broker.stop();
    settings_mutable().mqtt_port = broker.port();
    snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "127.0.0.1");
    g_mqtt_cam_config_t->mqtt_count = 1;
    s_sequence_asked.store(0);
    s_sequence_asked_connected.store(0);
    mqtt_handlers().get_device_self_control_configuration_initialization = [] {
        s_sequence_asked_connected.fetch_add(mqtt_is_connected() ? 1 : 0);
        // Succeeds only on the first call, so a second request would fail; the test expects
        // exactly one request.
        return s_sequence_asked.fetch_add(1) == 0 ? 0 : -1;
    };
    worker = std::thread([] { thread_mqtt_reconnect(nullptr); });
    ASSERT_TRUE(eventually([&] { return log.has(LOG_LEVEL_INFO, "mqtt success"); }));
    ASSERT_TRUE(mqtt_has_connected());  // the client exists, nothing accepted it
    // 40 passes with no accepted connection must not send the request.
    for (int i = 0; i < 40; i++)
        beat_pass();
    EXPECT_EQ(s_sequence_asked.load(), 0);
    broker.start();
    ASSERT_TRUE(eventually([] { return mqtt_is_connected(); }, 20000));
    // One pass after the connection sends the request, counted as made while connected.
    beat_pass();
    EXPECT_EQ(s_sequence_asked.load(), 1);
    EXPECT_EQ(s_sequence_asked_connected.load(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "自控配置初始化成功"));
}

}  // namespace
