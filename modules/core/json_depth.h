// A cheap bound on JSON nesting, checked before a recursive parser sees
// outside text: json-glib and cJSON recurse once per level, so a few
// hundred kilobytes of "[[[[" would otherwise overflow a thread's stack.
#pragma once

#include <cstddef>

// Signaling, MQTT and IPC messages nest a handful of levels.
constexpr int kMaxJsonDepth = 32;

// True when no array or object in `text` (its first `len` bytes) lies more
// than `max_depth` levels deep. Brackets inside strings do not count; the
// text need not be valid JSON (the parser judges that).
bool json_depth_within(const char* text, size_t len, int max_depth = kMaxJsonDepth);

// True when a string in `text` (its first `len` bytes) holds a NUL, as the
// escape \u0000 or as a raw byte. The C strings the parsers hand over end
// at that NUL, so "secret\u0000junk" would compare equal to "secret": a
// message carrying one is refused before parsing.
bool json_strings_hold_nul(const char* text, size_t len);
