/*
 * Builds and loads an object dictionary that maps an (index, subindex) key to a byte value and a
 * read-only flag. default_dictionary returns a fixed set of entries, while load_dictionary reads a
 * text file line by line and passes each entry line to parse_entry. parse_entry splits a line into
 * index, subindex, a value and an optional "ro" flag, using the tokenizer helpers below. A line
 * whose key already exists overwrites that entry. The first bad line stops the load with
 * "path:line: reason", and entries from earlier lines stay in the dictionary.
 */
#include "sdo_node/dictionary.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kiv::sdo_node {

namespace {

// Returns the value's bytes lowest first, so 0x000F0191 becomes 91 01 0F 00.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
}

// Cuts the next run of non-blank characters off the front of text and returns it. At the end of
// the input it returns an empty token, which callers treat as "nothing there".
std::string_view next_token(std::string_view& text) {
    skip_blanks(text);
    std::size_t end = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') {
        ++end;
    }
    const std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    return token;
}

std::optional<std::vector<std::uint8_t>> next_value(std::string_view& text) {
    skip_blanks(text);
    if (text.empty() || text.front() != '"') {
        const std::string_view token = next_token(text);
        if (token == "-") {
            return std::vector<std::uint8_t>{};
        }
        if (token.empty()) {
            return std::nullopt;
        }
        return parse_hex(token);
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return bytes;
        }
        if (c == '\\') {
            if (++i == text.size()) {
                break;
            }
            c = text[i];
        }
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return std::nullopt;  // no closing quote
}

}  // namespace

// Every entry except 0x2000 is read-only. The serial number depends on the node id, so node 5 gets
// 1005, stored as ED 03 00 00.
Dictionary default_dictionary(unsigned node_id) {
    return {
        {{0x1000, 0}, {le32(0x000F0191), true}},            // device type: I/O module
        {{0x1008, 0}, {text_bytes("kiv sdo_node"), true}},  // device name: segmented
        {{0x1018, 0}, {{4}, true}},                         // identity: highest subindex
        {{0x1018, 1}, {le32(0x00000ABC), true}},            // vendor id
        {{0x1018, 2}, {le32(0x00001234), true}},            // product code
        {{0x1018, 3}, {le32(0x00010002), true}},            // revision
        {{0x1018, 4}, {le32(1000 + node_id), true}},        // serial: tells nodes apart
        {{0x2000, 0}, {le32(0), false}},                    // a writable value
    };
}

// Formats bytes as uppercase pairs joined by single spaces, so {0x0A, 0xFF} gives "0A FF". A count
// of zero gives "". The 4-byte buffer fits " FF" plus its terminator.
std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char buffer[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += buffer;
    }
    return text;
}

// Spaces and dots may separate bytes but never split one: "12.34" gives {0x12, 0x34}, while "1 2"
// and an odd digit count fail. An empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.') {
            if (high >= 0) {
                return std::nullopt;
            }
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

// Returns nothing on success and a short reason otherwise. The dictionary changes only when the
// whole line is valid.
std::optional<std::string> parse_entry(std::string_view line, Dictionary& dictionary) {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    if (!parse_number(next_token(line), index)) {
        return "bad index";
    }
    if (!parse_number(next_token(line), subindex)) {
        return "bad subindex";
    }
    auto value = next_value(line);
    if (!value) {
        return "bad value";
    }
    const std::string_view flag = next_token(line);
    skip_blanks(line);
    // Only "ro" or no flag is allowed, and nothing may follow it.
    if ((flag != "" && flag != "ro") || !line.empty()) {
        return "unexpected text after the value";
    }
    dictionary[{index, subindex}] = Entry{std::move(*value), flag == "ro"};
    return std::nullopt;
}

std::optional<std::string> load_dictionary(const std::string& path, Dictionary& dictionary) {
    std::ifstream file(path);
    if (!file) {
        return path + ": cannot open: " + std::strerror(errno);
    }
    std::string line;
    // Numbering starts at 1 and counts skipped lines too, so a reported number matches the line in
    // the file.
    for (unsigned number = 1; std::getline(file, line); ++number) {
        // Strips a trailing carriage return so that files with CRLF line endings parse the same as
        // LF files.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string_view rest = line;
        skip_blanks(rest);
        if (rest.empty() || rest.front() == '#') {
            continue;
        }
        if (auto error = parse_entry(rest, dictionary)) {
            return path + ":" + std::to_string(number) + ": " + *error;
        }
    }
    return std::nullopt;
}

}  // namespace kiv::sdo_node
