/*
 * Encodes each byte outside the unreserved set as %XX in upper-case hex, so a space becomes %20
 * and a multi-byte UTF-8 character becomes one triple per byte.
 */
#include "core/percent_encode.h"

std::string percent_encode(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
