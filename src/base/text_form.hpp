#pragma once
// Pieces of the one text form that every user-visible value is written in: byte strings as
// decimal values in brackets, text in double quotes with backslash escapes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv::text_form {

// "[1, 2, 3]"; "[]" when empty.
std::string bytes(std::span<const uint8_t> data);

// The text in double quotes: backslash and double quote escaped, "\n", "\r", "\t", "\0" for those
// characters, "\u{<hex>}" for other non-printing characters. A byte that is not part of valid
// UTF-8 is written as "\x<2 hex digits>", so no input is lost or garbled.
std::string quoted(std::string_view text);

}  // namespace kiv::text_form
