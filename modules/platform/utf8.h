// Well-formed UTF-8, for text that comes from outside (a file, a payload)
// before it goes into a log line or a topic.
#pragma once

#include <cstddef>
#include <cstdint>

// The length (1 to 4) of the character that starts at `p`, with `n` bytes
// there, and its code point in `*cp`; 0 when those bytes are not one
// well-formed character: a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, or a character cut short.
size_t utf8_char(const unsigned char* p, size_t n, uint32_t* cp);
