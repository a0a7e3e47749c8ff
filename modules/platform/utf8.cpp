/*
 * Decodes one UTF-8 character: the lead byte's range gives the number of continuation bytes, six
 * bits are folded in from each one, and the value is then checked against overlong forms,
 * surrogates and the U+10FFFF limit.
 */
#include "platform/utf8.h"

size_t utf8_char(const unsigned char* p, size_t n, uint32_t* cp)
{
    if (n == 0)
        return 0;
    const unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    const size_t extra = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : 0;
    if (extra == 0 || extra >= n)
        return 0;
    // Example: E2 82 AC. The lead byte 0xE2 gives extra 2 and v = 0x2, then 0x82, then 0x20AC.
    // Lead bytes 0xC0, 0xC1 and 0xF5 or above give 0.
    uint32_t v = c & (0x3f >> extra);
    for (size_t i = 1; i <= extra; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        v = (v << 6) | (p[i] & 0x3f);
    }
    const uint32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (v < least || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return extra + 1;
}
