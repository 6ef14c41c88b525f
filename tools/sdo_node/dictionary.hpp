// The object dictionary the node serves, and the text forms of its entries ("INDEX SUBINDEX VALUE
// [ro]", from a file or from --entry).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv::sdo_node {

struct Entry {
    std::vector<std::uint8_t> value;
    bool read_only = false;
};

using Key = std::pair<std::uint16_t, std::uint8_t>;
using Dictionary = std::map<Key, Entry>;

// The dictionary served without --dict; the serial number tells nodes apart.
Dictionary default_dictionary(unsigned node_id);

// "INDEX SUBINDEX VALUE [ro]" into `dictionary`, replacing an entry of the same index and
// subindex; an error message on failure.
std::optional<std::string> parse_entry(std::string_view line, Dictionary& dictionary);

// Every entry line of the file at `path` into `dictionary`; "path:line: why" on failure.
std::optional<std::string> load_dictionary(const std::string& path, Dictionary& dictionary);

// The whole of `text` as a decimal or 0x-hex number that fits T; false otherwise.
template <class T>
bool parse_number(std::string_view text, T& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// Hex digits in pairs; blanks and '.' between bytes are allowed.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// "0A 0B 0C": bytes as the verbose output shows them.
std::string hex(const std::uint8_t* bytes, std::size_t count);

}  // namespace kiv::sdo_node
