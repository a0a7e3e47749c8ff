// What the dispatcher needs of token verification: the switch and the
// gate's verdict. The gate itself is reached through its handler slot, so
// the dispatcher stays below the verification (which publishes through the
// client pool, which feeds the dispatcher).
#pragma once

#include <atomic>
#include <cstdint>

// Verification switch: 1 on, 0 off (written only by message 2013).
extern std::atomic<uint8_t> VERIFIED_MODE;

// What the gate decided for one control message.
enum verify_verdict_t : int {
    kVerifyOff = 0,      // verification off: run the message
    kVerifyAllowed = 1,  // token allowed: run the message
    kVerifyBlocked = 2,  // drop the message
};
