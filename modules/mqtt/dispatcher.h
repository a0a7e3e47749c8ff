// The command dispatcher: every command from any broker or from the local
// IPC socket is one JSON document {"head":{"message_type":N},"body":{...}}
// (key names matched without regard to case). It parses, gates and routes
// on the calling thread: drive, pin, steering, pan-tilt and the other quick
// handlers run there, control messages (2, 3, 4, 6, 7) only through the
// token gate while verification is on; slow work (sound-server set-up,
// Wi-Fi, VPN, rename, reboot) is queued by its handler on its subsystem's
// worker, so a drive command never waits behind it. Only the driver's
// commands (3, 4, 6, 7) that the gate lets through and that device control
// says the current type carried out reset the control watchdog; no other
// message does, whoever sends it. It is entered concurrently from every
// broker thread and the IPC thread.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

#include "core/device_state.h"

// 0 handled or ignored; 1 body not an object (types other than 2013) or
// message 2013 failed; 3 head not an object or "message_type" not a number
// (then nothing else happens). The caller owns the document.
int device_message_receive(cJSON* root);

// Message 3: "pwm_ctrl" {type, mode, val} to the type's drive function.
// What the type did with it.
command_effect_t message_3(cJSON* body);
// Message 4: "pin_setctrl" {pin, val} to the pin command (val > 0 becomes
// 1). What the type did with it.
command_effect_t message_4(cJSON* body);
// Message 2 after its token gate: refresh the stream unless the native push runs.
void message_2_judyverify(cJSON* body);

// Payloads above this are dropped unparsed (the largest message, a full
// automatic-sequence library, stays well below).
constexpr size_t kMqttPayloadMax = 512 * 1024;

// Tests: wait until the queued renames and reboots have run; drop what
// waits and join the worker.
void dispatcher_jobs_drain_for_test(void);
void dispatcher_jobs_stop_for_test(void);

// A payload as it comes off the broker: parsed and dispatched. -1 when it
// is empty or not JSON (dropped without a log) or too large (logged), else
// the dispatcher's result.
int mqtt_payload_dispatch(const void* payload, size_t len);
