#pragma once
// The byte-layout reader under the SDO frame codec: a cursor over little-endian bytes, and the
// parse failure that keeps every piece needed to tell why a frame did not read.
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::proto {

struct VariantFailure;

struct ParseError {
    enum class Kind : uint8_t {
        Assertion,   // a guard did not hold; `message` is the guard's text
        NoVariant,   // no variant of an enumeration matched; `variants` lists the attempts
        EndOfInput,  // fewer bytes left than the field needs; `message` says how many
    };

    Kind kind = Kind::Assertion;
    uint64_t pos = 0;  // byte position of the failure
    std::string message;
    std::vector<VariantFailure> variants;  // (variant name, failure), in the order tried
    std::vector<std::string> contexts;     // enclosing context messages, innermost first

    static ParseError assertion(uint64_t pos, std::string message);
    // Two overloads, not a default argument: that would need VariantFailure complete here.
    static ParseError no_variant(uint64_t pos);
    static ParseError no_variant(uint64_t pos, std::vector<VariantFailure> variants);
    static ParseError end_of_input(uint64_t pos, size_t wanted, size_t left);

    // Encloses the failure in one more context message (outside the ones it has).
    ParseError with_context(std::string message) &&;

    friend bool operator==(const ParseError&, const ParseError&);
};

struct VariantFailure {
    std::string variant;
    ParseError failure;

    friend bool operator==(const VariantFailure&, const VariantFailure&) = default;
};

// One line, positions in decimal, contexts after the failure they enclose, innermost first:
//   "<guard text> at byte 1"
//   "no variant matched at byte 1: [Download: <failure>; ...; Abort: <failure>]"
//   "no variant matched at byte 4 (Unexpected value for enum: 0, While parsing field ...)"
std::string to_string(const ParseError& error);

// The value read, or why it could not be read.
template <class T>
using ReadResult = kiv::Result<T, ParseError>;

// A bounds-checked cursor over bytes. Multi-byte numbers are little-endian.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t pos() const { return pos_; }
    void seek(size_t pos) { pos_ = pos < bytes_.size() ? pos : bytes_.size(); }
    size_t remaining() const { return bytes_.size() - pos_; }

    // The failure to report when fewer than `count` bytes are left; nothing when they are.
    std::optional<ParseError> require(size_t count) const;

    // Unchecked reads: call require() first.
    uint8_t u8();
    uint16_t u16_le();
    uint32_t u32_le();
    std::vector<uint8_t> take(size_t count);

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

}  // namespace kiv::proto
