#include "mqtt/verify.h"

std::atomic<uint8_t> VERIFIED_MODE{0};
std::atomic<int> g_verify_index{0};
