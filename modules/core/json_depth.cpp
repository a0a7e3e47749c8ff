/*
 * Two single-pass scans over raw JSON bytes that track only whether they are inside a string: one
 * counts bracket depth, and the other looks for a NUL within a string.
 */
#include "core/json_depth.h"

bool json_depth_within(const char* text, size_t len, int max_depth)
{
    // Null text counts as shallow here, just as json_strings_hold_nul reports no NUL for it.
    if (!text)
        return true;
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > max_depth)
                return false;
            break;
        case ']':
        case '}':
            // A stray closer never pushes depth below zero, so a leading "]]]" cannot earn room
            // for deeper nesting later.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

bool json_strings_hold_nul(const char* text, size_t len)
{
    if (!text)
        return false;
    bool in_string = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '\0')
            return true;
        if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < len) {
            ++i;
            if (text[i] == 'u' && i + 4 < len && text[i + 1] == '0' && text[i + 2] == '0' && text[i + 3] == '0' &&
                text[i + 4] == '0')
                return true;
        }
    }
    return false;
}
