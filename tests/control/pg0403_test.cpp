// Type 0403: the Modbus start command, the position records, and the
// reports on "positioning/<number>" through a real broker.
#include <thread>

#include "core/device_id.h"
#include "core/settings.h"
#include "mqtt/device_config.h"
#include "mqtt/handlers.h"
#include "mqtt/mqtt_client.h"
#include "serial_fixture.h"
#include "support/broker.h"

using testsupport::bytes;
using testsupport::hex;

namespace {

// A record of `size` bytes: tag at 8, valid flag at 10, x and y big-endian at 13..16.
std::string record(int tag, int flag, int x, int y, size_t size = 20)
{
    std::string r(size, '\0');
    for (size_t i = 0; i < size; i++)
        r[i] = static_cast<char>(0xA0 + i);  // nothing else is looked at
    r[8] = static_cast<char>(tag);
    if (size > 10)
        r[10] = static_cast<char>(flag);
    if (size > 16) {
        r[13] = static_cast<char>(x >> 8);
        r[14] = static_cast<char>(x & 0xFF);
        r[15] = static_cast<char>(y >> 8);
        r[16] = static_cast<char>(y & 0xFF);
    }
    return r;
}

struct tag_t {
    unsigned short x = 0, y = 0;
};
tag_t stored(int tag)
{
    tag_t t;
    pg0403_tag_for_test(tag, &t.x, &t.y);
    return t;
}

class Pg0403 : public SerialDevice {
protected:
    void open_port()
    {
        plug(port);
        ASSERT_EQ(pg0403_serial_init_send(), 0);
        ASSERT_EQ(hex(port.read(11)), hex(kStart));
    }
    const std::string kStart = bytes({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18});
};

TEST_F(Pg0403, StartCommandGoesOutWithItsCrc)
{
    open_port();
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "Serial port " + port_path() + " opened successfully."));
    const unsigned char start[] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04};
    const unsigned char stop[] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(pg0403_crc16(start, 9), 0x18A3);  // sent low byte first: A3 18
    EXPECT_EQ(pg0403_crc16(stop, 9), 0xDBA2);
}

TEST_F(Pg0403, MissingPortEndsTheReader)
{
    EXPECT_EQ(pg0403_serial_run(), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备为串口打开设备"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口启动失败"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Port not open."));
}

struct record_case_t {
    const char* name;
    std::string read;  // what one read delivers
    int tag;           // the tag to look at afterwards
    int x, y;          // what it holds then
};
void PrintTo(const record_case_t& c, std::ostream* os) { *os << c.name; }

class Pg0403Records : public Pg0403, public ::testing::WithParamInterface<record_case_t> {};

TEST_P(Pg0403Records, OneReadOneRecord)
{
    const record_case_t& c = GetParam();
    open_port();
    ASSERT_TRUE(port.deliver(c.read));
    pg0403_serial_pass();
    EXPECT_EQ(stored(c.tag).x, c.x);
    EXPECT_EQ(stored(c.tag).y, c.y);
    for (int t = 0; t < 30; t++)
        if (t != c.tag) {
            EXPECT_EQ(stored(t).x, 0) << t;
        }
}

const record_case_t kRecordCases[] = {
    {"Tag3", record(3, 1, 300, 200), 3, 300, 200},
    {"NotValid", record(3, 0, 300, 200), 3, 0, 0},
    {"Tag29", record(29, 1, 1, 2), 29, 1, 2},
    {"Tag30Ignored", record(30, 1, 300, 200), 29, 0, 0},
    // read unsigned: not a negative index below the table
    {"Tag0xFFIgnored", record(0xFF, 1, 300, 200), 0, 0, 0},
    {"Tag0x80Ignored", record(0x80, 1, 300, 200), 0, 0, 0},
    {"SixteenBytesIgnored", record(3, 1, 300, 200, 16), 3, 0, 0},
    {"SeventeenBytesTaken", record(3, 1, 300, 200, 17), 3, 300, 200},
    // carriage returns and line feeds arrive as they are
    {"CarriageReturnsSurvive", record(13, 1, 0x0D0A, 0x0D0D), 13, 0x0D0A, 0x0D0D},
};
INSTANTIATE_TEST_SUITE_P(Cases, Pg0403Records, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver's records carry no framing that the reader uses: two that
// arrive in one read give the first one only; the second is lost.
TEST_F(Pg0403, TwoRecordsInOneReadKeepOnlyTheFirst)
{
    open_port();
    ASSERT_TRUE(port.deliver(record(3, 1, 300, 200) + record(4, 1, 400, 500)));
    pg0403_serial_pass();
    EXPECT_EQ(stored(3).x, 300);
    EXPECT_EQ(stored(3).y, 200);
    EXPECT_EQ(stored(4).x, 0);
    EXPECT_EQ(stored(4).y, 0);
}

TEST_F(Pg0403, NewerRecordReplacesThePosition)
{
    open_port();
    ASSERT_TRUE(port.deliver(record(7, 1, 10, 20)));
    pg0403_serial_pass();
    ASSERT_TRUE(port.deliver(record(7, 1, 11, 21)));
    pg0403_serial_pass();
    EXPECT_EQ(stored(7).x, 11);
    EXPECT_EQ(stored(7).y, 21);
}

// The receiver goes away: its last positions are forgotten, not reported
// as new, and one that appears at the same path is started and read.
TEST_F(Pg0403, ReceiverThatComesBackIsStartedAndItsRecordsRead)
{
    pg0403_set_reopen_ms(0);
    open_port();
    ASSERT_TRUE(port.deliver(record(3, 1, 300, 200)));
    pg0403_serial_pass();
    ASSERT_EQ(stored(3).x, 300);

    port.unplug();
    pg0403_serial_pass();
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "Serial port " + port_path() + " lost (Input/output error), reopening"));
    EXPECT_EQ(stored(3).x, 0);
    EXPECT_EQ(stored(3).y, 0);
    for (int i = 0; i < 100; i++)
        pg0403_serial_pass();  // nothing at the path opens
    EXPECT_EQ(log.count("Serial port " + port_path() + " lost (Input/output error), reopening"), 1);

    testsupport::PtyPair receiver;
    plug(receiver);
    pg0403_serial_pass();
    EXPECT_EQ(hex(receiver.read(11)), hex(kStart));
    ASSERT_TRUE(receiver.deliver(record(4, 1, 400, 500)));
    pg0403_serial_pass();
    EXPECT_EQ(stored(4).x, 400);
    EXPECT_EQ(stored(4).y, 500);
    EXPECT_EQ(stored(3).x, 0);
}

constexpr const char* kNumber = "AB040300000001";

// The reader running on its own thread against a live broker.
class Pg0403Broker : public Pg0403 {
protected:
    void SetUp() override
    {
        Pg0403::SetUp();
        settings_t& s = settings_mutable();
        s.startup_wait_scale = 0.001;
        s.mqtt_credential = "qeltu";
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        deviceconfig_reset_for_test();
        mqtt_set_timing_for_test(50, 200, 30000, 100);
        settings_mutable().mqtt_port = broker.port();
        snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "%s", "127.0.0.1");
        g_mqtt_cam_config_t->mqtt_count = 1;
        worker = std::thread([] { thread_mqtt_reconnect(nullptr); });
    }
    void TearDown() override
    {
        if (reader.joinable()) {
            pg0403_stop_loop_for_test();
            reader.join();
        }
        mqtt_stop_for_test();
        worker.join();
        g_mqtt_cam_config_t->mqtt_count = 0;
        mqtt_init();
        mqtt_handlers() = mqtt_handlers_t{};
        device_identity_reset_for_test();
        Pg0403::TearDown();
    }
    void start_reader()
    {
        plug(port);
        reader = std::thread([] { pg0403_serial_run(); });
        ASSERT_EQ(hex(port.read(11)), hex(kStart));
    }

    testsupport::MosquittoBroker broker;
    std::thread worker, reader;
};

TEST_F(Pg0403Broker, TagReportGoesOutOnThePositioningTopic)
{
    testsupport::MqttProbe app(broker.host(), broker.port());
    const std::string topic = std::string("positioning/") + kNumber;
    ASSERT_TRUE(app.subscribe(topic));
    ASSERT_TRUE(testsupport::eventually([&] { return log.has_text("MQTT已连接 127.0.0.1"); }, 20000));
    start_reader();
    const std::string report = R"({"body":{"id":3,"resX":300,"resY":200},"head":{"message_type":1}})";
    ASSERT_TRUE(port.send(record(3, 1, 300, 200)));
    EXPECT_TRUE(app.wait_for(topic, [&](const std::string& p) { return p == report; }, 5000));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "串口启动成功"));

    // silent from now on: reported again with its last position
    app.clear();
    EXPECT_TRUE(app.wait_for(topic, [&](const std::string& p) { return p == report; }, 5000));
    for (const std::string& p : app.payloads(topic))
        EXPECT_EQ(p, report);  // only tags that were seen
}

}  // namespace
