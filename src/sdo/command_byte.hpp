#pragma once
// The SDO command byte: byte 0 of every SDO frame (CiA 301), its named bits and its text form.
#include <cstdint>
#include <string>

namespace kiv::proto::sdo {

// Byte 0 of every SDO frame as a set of flags. Every byte value is valid and keeps all its bits.
class Flags {
  public:
    constexpr Flags() = default;
    constexpr explicit Flags(uint8_t bits) : bits_(bits) {}

    constexpr uint8_t bits() const { return bits_; }
    // True when every bit of `other` is set.
    constexpr bool contains(Flags other) const { return (bits_ & other.bits_) == other.bits_; }

    friend constexpr Flags operator&(Flags a, Flags b) { return Flags(a.bits_ & b.bits_); }
    friend constexpr Flags operator|(Flags a, Flags b) { return Flags(a.bits_ | b.bits_); }
    friend constexpr bool operator==(Flags, Flags) = default;

    static const Flags TOGGLE_BIT;
    static const Flags S_3, S_5, S_6, S_0, S_1, S_2, S_4, S_MASK;
    static const Flags EXPEDITED, SIZE_SPECIFIED, CONTINUE;
    static const Flags N_3, N_0, N_1, N_2, N_MASK;
    static const Flags N8_3, N8_6, N8_0, N8_1, N8_2, N8_4, N8_5, N8_MASK;

  private:
    uint8_t bits_ = 0;
};

inline constexpr Flags Flags::TOGGLE_BIT{0x10};
inline constexpr Flags Flags::S_3{0x60};
inline constexpr Flags Flags::S_5{0xA0};
inline constexpr Flags Flags::S_6{0xC0};
inline constexpr Flags Flags::S_0{0x00};
inline constexpr Flags Flags::S_1{0x20};
inline constexpr Flags Flags::S_2{0x40};
inline constexpr Flags Flags::S_4{0x80};
inline constexpr Flags Flags::S_MASK{0xE0};
inline constexpr Flags Flags::EXPEDITED{0x02};
inline constexpr Flags Flags::SIZE_SPECIFIED{0x01};
inline constexpr Flags Flags::CONTINUE{0x01};
inline constexpr Flags Flags::N_3{0x0C};
inline constexpr Flags Flags::N_0{0x00};
inline constexpr Flags Flags::N_1{0x04};
inline constexpr Flags Flags::N_2{0x08};
inline constexpr Flags Flags::N_MASK{0x0C};
inline constexpr Flags Flags::N8_3{0x06};
inline constexpr Flags Flags::N8_6{0x0C};
inline constexpr Flags Flags::N8_0{0x00};
inline constexpr Flags Flags::N8_1{0x02};
inline constexpr Flags Flags::N8_2{0x04};
inline constexpr Flags Flags::N8_4{0x08};
inline constexpr Flags Flags::N8_5{0x0A};
inline constexpr Flags Flags::N8_MASK{0x0E};

// "Flags(0x0)" for zero, else the names of the constant table that cover the bits, joined by
// " | ", e.g. "Flags(TOGGLE_BIT | S_1)".
std::string to_string(Flags flags);

}  // namespace kiv::proto::sdo
