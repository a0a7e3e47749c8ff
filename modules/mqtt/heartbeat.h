// The heartbeat thread (worker 1): about every 3 s a heartbeat with the
// address, identity, battery voltage, current, board temperature and
// firmware version; for the tanks 0202 to 0204 about every 300 ms the
// filtered turret angle on "dev_rtinfo/<number>". It raises the
// stream-start flag as it starts and asks for the verification switch.
#pragma once

// Passes since the last heartbeat (heartbeat thread only).
extern int g_heartbeat_count;
// The dotted IPv4 address reported as "ip".
extern char g_ip_address[16];

// Worker body; returns only for type 501, which sends no heartbeat.
void* thread_mqtt_beat(void* arg);
// One pass of the endless loop after its 100 ms wait.
void beat_pass(void);
// One connected pass: heartbeat when due, angle report when due.
void mqtt_beat_wirte(void);
// Builds and publishes one heartbeat on the dev2app and the bare topic.
void heartbeat_send(void);
// Computes, filters and publishes one turret-angle report.
void angle_mqtt_send(void);
// Refreshes g_ip_address (the last IPv4 entry wins): 0, or -1.
int ipaddr_obtain(void);

// Tests only: counters and the angle filter as at start.
void heartbeat_reset_for_test(void);
