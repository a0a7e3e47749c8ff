// The Wi-Fi manager: scan, saved NetworkManager profiles within their limit,
// save, connect, switch and delete, for MQTT (2003, 2007, 2008, 2009) and
// the setup agent. Nothing is cached: every operation asks nmcli and reads
// the keyfile folder afresh.
//
// Every change (and every scan) holds one lock, so the MQTT Wi-Fi worker,
// the setup agent and the QR step never run nmcli changes at the same time.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr int kWifiSavedLimit = 10;      // saved profiles besides the default network
constexpr int kWifiListMax = 32;
constexpr int kWifiScanMax = 100;
constexpr size_t kWifiValueMax = 63;     // SSID, password, profile name
constexpr const char* kWifiKeyfileDir = "/etc/NetworkManager/system-connections";
constexpr const char* kWifiInterface = "wlan0";

// 3010 "wifi_status"
enum wifi_status_t { WIFI_SAVED = 0, WIFI_DELETED = 1, WIFI_SAVE_FAILED = 2,
                     WIFI_DELETE_DEFAULT = 3, WIFI_DELETE_FAILED = 4 };

struct wifi_scan_entry_t {
    std::string ssid;
    int32_t signal;
};

struct wifi_saved_entry_t {
    std::string name;
    int64_t time;  // oldest keyfile modification time, 0 unknown
};

// The lock around every Wi-Fi change. Recursive: a save runs the limit
// enforcement, which deletes.
std::recursive_mutex& wifi_change_mutex(void);

// Refreshes the current SSID from nmcli; returns it.
std::string get_current_wifi(void);
// The SSID as last refreshed ("" when not connected).
std::string wifi_current_ssid(void);

// MQTT handlers: each queues its work on the Wi-Fi worker (at most 16
// waiting; past that the oldest go, with one warning) and returns at once.
// A 2003 or 2007 that comes while one of its kind still waits is answered
// by that one's reply.
void scan_wifi_json(void);                // 2003 -> 3003
void device_send_saved_wifi(void);        // 2007 -> 3012
void device_wifi_rec_sava(cJSON* body);   // 2008 -> 3010 from the job
void device_wifi_rec_delete(cJSON* body); // 2009 -> 3010 from the job
// The work of 2003 and 2007, on the calling thread.
void wifi_scan_reply(void);
void wifi_saved_reply(void);

// Operations of the setup agent and the jobs.
int orange_pi_save_wifi(const char* ssid, const char* password);
int orange_pi_connect_wifi(const char* ssid, const char* password);
cJSON* app_wifi_list_query(void);
int app_wifi_switch(const char* ssid);
int app_wifi_delete(const char* ssid);
int device_wifi_delete_saved_profile(const char* name);
int validate_wifi_credentials(const char* ssid, const char* password);
int get_saved_wifi_list(std::string* names, int max);

// Pieces, exposed for tests.
std::vector<wifi_scan_entry_t> wifi_parse_scan(const std::string& nmcli_output);
std::vector<wifi_saved_entry_t> collect_saved_wifi_entries(void);
bool wifi_profile_is_in_use(const std::string& name);
bool wifi_connection_exists(const std::string& name);
int enforce_saved_wifi_limit(void);
// Splits one terse nmcli row into its fields ("\:" and "\\" unescaped).
std::vector<std::string> wifi_split_terse(const std::string& line);

// Tests: wait until the queued MQTT jobs have run; drop what waits and
// join the worker.
void wifi_jobs_drain_for_test(void);
void wifi_jobs_stop_for_test(void);
