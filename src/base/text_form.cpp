/*
 * Renders the two shared text forms. bytes lists each byte as a decimal value. quoted walks the
 * text one UTF-8 sequence at a time through decode_utf8. It escapes the usual special characters
 * by name and other non-printing code points through is_non_printing and hex. Any byte that fails
 * to decode is written as its own hex escape, and the scan resumes at the next byte.
 */
#include "base/text_form.hpp"

#include <cstdio>
#include <optional>

namespace kiv::text_form {

std::string bytes(std::span<const uint8_t> data) {
    std::string out = "[";
    // The separator goes before every element but the first, so a single byte gives "[7]".
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += std::to_string(data[i]);
    }
    out += ']';
    return out;
}

namespace {

struct Decoded {
    char32_t code_point;
    size_t length;
};

// One UTF-8 sequence at the start of `text`; nothing for a malformed, overlong or truncated one.
std::optional<Decoded> decode_utf8(std::string_view text) {
    // Reads a byte as unsigned, so lead values of 0x80 and above compare correctly. `text` must be
    // non-empty, which quoted ensures by looping only while text is left.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        return Decoded{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        // For example, "é" is C3 A9: the lead gives 0x03, and the loop makes (0x03 << 6) | 0x29 =
        // 0xE9, which is at least the minimum of 0x80.
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is rejected as a whole, so each of its bytes
    // becomes an escape.
    if (text.size() < length) {
        return std::nullopt;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Every continuation byte must match 10xxxxxx and adds six payload bits.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Values above U+10FFFF
    // and UTF-16 surrogate halves are rejected too.
    if (code_point < minimum || code_point > 0x10FFFF || surrogate) {
        return std::nullopt;
    }
    return Decoded{code_point, length};
}

// Characters that show nothing or move the cursor: controls, line and paragraph separators and
// the invisible format characters.
bool is_non_printing(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

std::string hex(uint32_t value) {
    char buffer[16];
    // Lowercase hex with no leading zeros: 0x200B gives "200b".
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(value));
    return buffer;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        if (!decoded) {
            const auto raw = static_cast<uint8_t>(text.front());
            // The escape always has two digits: 0x05 gives "\x05" and 0xFF gives "\xff".
            out += (raw < 0x10 ? "\\x0" : "\\x") + hex(raw);
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = decoded->code_point;
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_non_printing(c)) {
                    out += "\\u{" + hex(c) + "}";
                } else {
                    // Printable characters are copied as their original bytes, not re-encoded.
                    out.append(text.substr(0, decoded->length));
                }
        }
        text.remove_prefix(decoded->length);
    }
    out += '"';
    return out;
}

}  // namespace kiv::text_form
