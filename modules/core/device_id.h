// Device identity: the device number from the install directory, the
// device type it encodes, the MQTT topic names built from it, and the
// firmware version.
#pragma once

// Start-up step "device_id": reads the number from "Deviceld.txt", or from
// the newest backup when that file is missing or empty; with neither it
// waits, retrying every second. Always 0.
int device_id_file_init(void);
// The device number (valid after the device_id step) as read: requests and
// topics use mqtt_topic_pure_number(), the number once it was checked.
char* device_id_function(void);

// A device number: 14 characters (bytes), none of "/", "+", "#", no control
// character, well-formed UTF-8. Any other number brings the device up
// under the placeholder topics "00000000000000".
bool device_number_valid(const char* number);

// Start-up step "device_topic": checks the number (one error line when it
// is no device number), recognises the type from characters 3-6, runs the
// type's hardware set-up, waits 10 s and builds the topics.
// 0, or -1 when the lookup table cannot be made.
int device_mqtt_topic_init(void);

// The four topics; valid after the device_topic step, read-only afterwards.
char* mqtt_topic_pure_number(void);
char* mqtt_topic_app2dev_number(void);
char* mqtt_topic_dev2app_number(void);
char* mqtt_topic_ser2dev_number(void);

// The rename's backup folder ("deviceback"): name (malloc'd, caller frees)
// of the regular file whose text after the last "." is the newest
// "%Y%m%d%H%M" stamp, or null.
char* find_latest_file(const char* directory);
// First line of the newest backup without its line end (malloc'd), or null.
char* read_device_back_fail(void);

// Re-reads "version.conf" on every call; "unknown" until it was read once.
char* program_version(void);

// The device-type set-up lives in device control, above this module;
// main registers it before the start-up walk. Unregistered: logged, skipped.
using device_init_fn_t = void (*)(int id);
void device_identity_set_device_init(device_init_fn_t fn);

// Tests only: forget the number and the topics.
void device_identity_reset_for_test(void);
