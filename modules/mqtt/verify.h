// Token verification state that the command dispatcher reads. The exchange
// with the server (3006/2006, 2013, 2016) fills the verification slots of
// mqtt_handlers_t.
#pragma once

#include <atomic>
#include <cstdint>

// Verification switch: 1 on, 0 off (written only by message 2013).
extern std::atomic<uint8_t> VERIFIED_MODE;
// Verdict for control messages: 0 allowed, 1 blocked.
extern std::atomic<int> g_verify_index;
