/*
 * Reads position records from the receiver on the watchdog thread, keeps the last x and y of each
 * tag in three fixed tables indexed by tag, and publishes every tag with a non-zero x over MQTT
 * once every 51 passes. pg0403_serial_run opens the port through init_send, which also sends the
 * start command, and then calls pg0403_serial_pass every 10 ms until the test stop flag is set. A
 * failed read clears the tables and the counter, and from then on each pass may reopen the port
 * quietly once per reopen period. Only the reading loop and the test helpers touch the tables and
 * the counter, and they take no lock.
 */
#include "control/models/pg0403.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "control/models/model_serial.h"
#include "core/device_id.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/mqtt_client.h"
#include "platform/write_all.h"

namespace {

// Size of the three tables; a record's tag byte (buf[8]) must be below it.
constexpr int kTags = 30;

// Slave 1, write one register (0x003B): 4 starts continuous output, 0 stops it.
constexpr unsigned char start_continuous[] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18};
[[maybe_unused]] constexpr unsigned char stop_modbus[] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01,
                                                          0x02, 0x00, 0x00, 0xA2, 0xDB};

// The port that init_send and the pass share; the model_serial calls take its lock.
model_serial_t s_pg_serial;

// The reader's own state (watchdog thread only).
int s_tag_id[kTags];
unsigned short s_x_local[kTags];
unsigned short s_y_local[kTags];
// Checked before it is incremented, so after a publish it climbs from 1 back to 51, which is 51
// passes (about half a second at 10 ms each).
int send_mqtt_count = 0;

std::atomic<bool> s_loop_stop{false};
// Atomic because pg0403_set_reopen_ms may run on a thread other than the reader's.
std::atomic<int> s_reopen_ms{1000};

// A zero x is what the publish loop reads as "no position", so this also stops every tag from
// being reported.
void forget_tags()
{
    memset(s_tag_id, 0, sizeof s_tag_id);
    memset(s_x_local, 0, sizeof s_x_local);
    memset(s_y_local, 0, sizeof s_y_local);
}

// The lock is held across the open and the start write so that no other frame lands between them.
// A failed start write still returns 0 with the port open. Only a real error marks the port lost,
// and that sends the next read down the reopen path. quiet is true for the retries so repeated
// failures do not flood standard error.
int init_send(bool quiet)
{
    std::lock_guard<std::mutex> lock(s_pg_serial.mu);
    if (model_serial_open_locked(s_pg_serial, 115200, quiet) != 0)
        return -1;
    const int fd = s_pg_serial.fd.get();
    my_zlog_info("Serial port %s opened successfully.", s_pg_serial.path.c_str());
    // the reader runs all the same and reports whatever arrives
    if (write_all(fd, start_continuous, sizeof start_continuous) != sizeof start_continuous) {
        const int err = errno;
        my_zlog_error("Error: Write failed - %s", strerror(err));
        // A full output buffer is logged but does not count as a lost port.
        if (err != EAGAIN && err != EWOULDBLOCK)
            model_serial_lost_locked(s_pg_serial, err);
    }
    return 0;
}

}  // namespace

// Reflected CRC-16 with polynomial 0xA001 and initial value 0xFFFF, with no final XOR; a len of 0
// or less returns 0xFFFF.
unsigned short pg0403_crc16(const unsigned char* data, int len)
{
    unsigned short crc = 0xFFFF;
    for (int i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : static_cast<unsigned short>(crc >> 1);
    }
    return crc;
}

int pg0403_serial_init_send(void) { return init_send(false); }

void pg0403_serial_gpssend_mqtt_json(int id, unsigned short x, unsigned short y)
{
    char topic[96];
    // snprintf truncates rather than overflows if the device number is long.
    snprintf(topic, sizeof topic, "positioning/%s", mqtt_topic_pure_number());
    char payload[128];
    snprintf(payload, sizeof payload, R"({"body":{"id":%d,"resX":%u,"resY":%u},"head":{"message_type":1}})", id,
             static_cast<unsigned>(x), static_cast<unsigned>(y));
    mqtt_publish_to_all(topic, payload, 0);
}

// The read is kept only if it is more than 16 bytes long, because bytes 8 to 16 are read. Example:
// buf[8]=5, buf[13..14]=0x01,0x2C and buf[15..16]=0x00,0x64 store tag 5 at x=300, y=100.
int pg0403_serial_record(const unsigned char* buf, ssize_t n)
{
    // One read is one record, as the receiver sends them: a second record
    // that arrived in the same read is not looked at.
    if (!buf || n <= 16 || buf[10] != 1 || buf[8] >= kTags)
        return -1;
    const unsigned tag = buf[8];  // unsigned: 0x80 and up are tags above 29
    // The stored id always equals its index, so a forgotten slot reads id 0.
    s_tag_id[tag] = static_cast<int>(tag);
    s_x_local[tag] = static_cast<unsigned short>(buf[13] << 8 | buf[14]);
    s_y_local[tag] = static_cast<unsigned short>(buf[15] << 8 | buf[16]);
    return static_cast<int>(tag);
}

void pg0403_serial_pass(void)
{
    unsigned char buf[1024];
    // A read that returns 0 bytes still reaches pg0403_serial_record, which rejects it. The
    // counter still advances, so stored positions keep being published while the receiver is
    // silent.
    ssize_t n = model_serial_read_now(s_pg_serial, buf, sizeof buf);
    if (n < 0) {
        // No receiver, no positions: what was stored is not reported as
        // new, and a receiver that comes back starts from its own records.
        forget_tags();
        send_mqtt_count = 0;
        // The reopen try is quiet and includes the start command; if it fails, the port stays
        // closed and the next due period tries again.
        if (model_serial_reopen_due(s_pg_serial, get_monotonic_millis(), s_reopen_ms.load()))
            init_send(true);
        return;
    }
    pg0403_serial_record(buf, n);
    // Tags whose x is 0 are skipped, so a tag only counts as known once it has a non-zero x.
    if (send_mqtt_count > 50) {
        for (int t = 0; t < kTags; t++)
            if (s_x_local[t] != 0)
                pg0403_serial_gpssend_mqtt_json(s_tag_id[t], s_x_local[t], s_y_local[t]);
        send_mqtt_count = 0;
    }
    send_mqtt_count++;
}

// Only a failed first open ends it with -1; later port errors are handled inside the pass and the
// loop goes on.
int pg0403_serial_run(void)
{
    my_zlog_info("设备为串口打开设备");
    if (pg0403_serial_init_send() != 0) {
        my_zlog_info("串口启动失败");
        my_zlog_error("Error: Port not open.");
        return -1;
    }
    my_zlog_info("串口启动成功");
    while (!s_loop_stop.load()) {
        pg0403_serial_pass();
        delay_ms(10);
    }
    return 0;
}

void pg0403_stop_loop_for_test(void) { s_loop_stop.store(true); }

void pg0403_set_reopen_ms(int ms) { s_reopen_ms.store(ms); }

// The stop flag is cleared so the next pg0403_serial_run loops again.
void pg0403_reset_for_test(void)
{
    s_loop_stop.store(false);
    model_serial_reset(s_pg_serial);
    forget_tags();
    send_mqtt_count = 0;
    s_reopen_ms.store(1000);
}

// A tag outside 0..29 reads as 0, 0 instead of indexing past the tables.
void pg0403_tag_for_test(int tag, unsigned short* x, unsigned short* y)
{
    *x = tag >= 0 && tag < kTags ? s_x_local[tag] : 0;
    *y = tag >= 0 && tag < kTags ? s_y_local[tag] : 0;
}
