/*
 * Builds, compares and renders the parse errors of a little-endian byte reader, and gives the
 * reader its basic reads. Each error factory sets a kind and the byte position where parsing
 * failed. Callers add context while the error moves outward, and to_string renders the core text
 * followed by those contexts. The reads advance pos_ without checking bounds, so a caller first
 * asks require for the byte count it needs; require yields an end-of-input error when fewer bytes
 * remain.
 */
#include "base/byte_reader.hpp"

namespace kiv::proto {

ParseError ParseError::assertion(uint64_t pos, std::string message) {
    ParseError error;
    error.kind = Kind::Assertion;
    error.pos = pos;
    error.message = std::move(message);
    return error;
}

ParseError ParseError::no_variant(uint64_t pos) {
    return no_variant(pos, {});
}

ParseError ParseError::no_variant(uint64_t pos, std::vector<VariantFailure> variants) {
    ParseError error;
    error.kind = Kind::NoVariant;
    error.pos = pos;
    error.variants = std::move(variants);
    return error;
}

ParseError ParseError::end_of_input(uint64_t pos, size_t wanted, size_t left) {
    ParseError error;
    error.kind = Kind::EndOfInput;
    error.pos = pos;
    error.message =
        "needed " + std::to_string(wanted) + " bytes, " + std::to_string(left) + " left";
    return error;
}

// Works only on an rvalue, so it chains while an error is being returned; contexts keep the order
// of the calls.
ParseError ParseError::with_context(std::string message) && {
    contexts.push_back(std::move(message));
    return std::move(*this);
}

bool operator==(const ParseError& a, const ParseError& b) {
    return a.kind == b.kind && a.pos == b.pos && a.message == b.message &&
           a.variants == b.variants && a.contexts == b.contexts;
}

namespace {

std::string core_text(const ParseError& error) {
    const std::string at = " at byte " + std::to_string(error.pos);
    switch (error.kind) {
        case ParseError::Kind::Assertion:
            return error.message + at;
        case ParseError::Kind::EndOfInput:
            return "unexpected end of input" + at + ": " + error.message;
        case ParseError::Kind::NoVariant:
            break;
    }
    // Each failed variant is listed with its own rendered error, separated by semicolons.
    std::string text = "no variant matched" + at;
    if (!error.variants.empty()) {
        text += ": [";
        for (size_t i = 0; i < error.variants.size(); ++i) {
            if (i != 0) {
                text += "; ";
            }
            text += error.variants[i].variant + ": " + to_string(error.variants[i].failure);
        }
        text += ']';
    }
    return text;
}

}  // namespace

std::string to_string(const ParseError& error) {
    std::string text = core_text(error);
    if (!error.contexts.empty()) {
        text += " (";
        for (size_t i = 0; i < error.contexts.size(); ++i) {
            if (i != 0) {
                text += ", ";
            }
            text += error.contexts[i];
        }
        text += ')';
    }
    return text;
}

std::optional<ParseError> Reader::require(size_t count) const {
    if (remaining() >= count) {
        return std::nullopt;
    }
    // At pos 6 of 8 bytes, require(4) renders as "unexpected end of input at byte 6: needed 4
    // bytes, 2 left".
    return ParseError::end_of_input(pos_, count, remaining());
}

uint8_t Reader::u8() {
    return bytes_[pos_++];
}

uint16_t Reader::u16_le() {
    // Low byte first: 0x00, 0x10 reads as 0x1000.
    const uint16_t low = u8();
    const uint16_t high = u8();
    return static_cast<uint16_t>(low | (high << 8));
}

uint32_t Reader::u32_le() {
    // Low half first: 01 02 03 04 reads as 0x04030201.
    const uint32_t low = u16_le();
    const uint32_t high = u16_le();
    return low | (high << 16);
}

std::vector<uint8_t> Reader::take(size_t count) {
    std::vector<uint8_t> out(bytes_.begin() + pos_, bytes_.begin() + pos_ + count);
    pos_ += count;
    return out;
}

}  // namespace kiv::proto
