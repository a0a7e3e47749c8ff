// Token verification and the verification switch.
//
// While verification is on, every control message carries "token" and
// "token_time"; a token not seen before goes to the server for checking
// (3006, answered by 2006), and control messages are blocked while the
// token is expired or the server has refused it. The switch itself comes
// only encrypted (2013, AES-ECB under the "verify_key" setting); the
// device asks for it after its first broker connection (3013). 2016 forces
// a fresh check (answered by 3021).
//
// Every piece of this state, g_verify_count included, is read and written
// under g_verify_mutex; messages go out after the lock is released.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "mqtt/verify_verdict.h"

// Verdict for control messages: 0 allowed, 1 blocked.
extern std::atomic<int> g_verify_index;

// The gate of one control message: the switch, the token check and the
// verdict for this very message in one critical section.
int verify_gate(cJSON* body);

// The token check alone (verification on): sets g_verify_index; 1 when
// "token" or "token_time" is missing or empty, else 0.
int receive_jwt(cJSON* body);
// 2006: 0 positive, retry scheduled or an answer already counted; 1
// fields missing; 2 blocked.
int message2006_verify(cJSON* body);
// 2013: 0 when the switch was set, -1 otherwise (plaintext refused).
int message2013_recverigy_open(cJSON* body);
// 2016: answers 3021; 0 sent, -1 not.
int mqtt_verify_data_clear(cJSON* body);
// The first 3013 question; -1 when it cannot be built.
int verify_open_index_init(void);
// Repeats 3013 when due (heartbeat thread, every 100 ms).
void verify_open_query_poll(void);

// The messages: 3006 with a new request id, 3013, 3021 with its status.
int send_jwtser(const char* token);
int message_sendopen_verify(void);
int mqtt_verify_clear_send(const char* status);

// base64 text -> AES-ECB (PKCS#7) plaintext. A key of 16, 24 or 32
// characters is the AES-128/192/256 key itself; any other length is
// hashed with SHA-256 into an AES-256 key. 0 with a malloc'ed,
// NUL-terminated text in *out (free it), -1 on any failure.
int mqtt_aes_decrypt_body(const char* text, const char* key, char** out);

// A malloc'ed 10-character id of [a-zA-Z0-9] from the cryptographic
// random source, or null.
char* generate_random_id(void);

// Tests only.
using verify_publish_fn_t = int (*)(const char* topic, const char* payload, int qos);
void verify_set_publisher_for_test(verify_publish_fn_t fn);  // null: the broker pool
// Wall-clock and monotonic milliseconds (null: the real clocks).
void verify_set_clocks_for_test(int64_t (*wall_ms)(void), int64_t (*mono_ms)(void));
// Everything as at process start.
void verify_reset_for_test(void);
// The first 8 hex digits of the token's SHA-256: how tokens are logged.
std::string verify_token_digest(const char* token);
