/*
 * Defines the verification switch's storage; it starts at 0, which is off.
 */
#include "mqtt/verify_verdict.h"

std::atomic<uint8_t> VERIFIED_MODE{0};
