// Strict UTF-8 validation, as the interpreter's "strict" decoder judges it (no surrogates, no
// overlong forms, nothing above U+10FFFF), without building a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dirwake {

namespace detail {

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid sequence at s (lead byte >= 0x80), or 0 when it is not valid.
inline size_t multibyte_length(const unsigned char* s, size_t left) {
    const unsigned char lead = s[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || s[1] < low || s[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!is_continuation(s[i])) {
            return 0;
        }
    }
    return length;
}

}  // namespace detail

inline bool is_valid_utf8(const char* data, size_t size) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t length = detail::multibyte_length(s + i, size - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace dirwake
