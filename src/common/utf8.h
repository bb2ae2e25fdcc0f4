// UTF-8 validity, as the program checks text that comes from outside (environment, database columns),
// and the text form of bytes that may not be UTF-8 (file names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zu {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
//
// The length of the valid UTF-8 sequence at s[i], or the length of its maximal ill-formed subpart (at
// least 1) negated: what one replacement character stands for.
inline long utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte; the rest are 80..BF
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -static_cast<long>(k);
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const long n = utf8_sequence(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// `bytes` as UTF-8 text: each invalid sequence (a maximal ill-formed subpart) replaced by
// `replacement`. Valid UTF-8 passes through unchanged.
inline std::string utf8_text(std::string_view bytes, std::string_view replacement = "\xEF\xBF\xBD") {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const long n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(replacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace zu
