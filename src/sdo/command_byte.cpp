#include "sdo/command_byte.hpp"

#include <array>
#include <string_view>

namespace kiv::proto::sdo {

namespace {

struct NamedFlag {
    std::string_view name;
    Flags value;
};

// The text form walks this table in this order; it is not the order of the values.
const std::array<NamedFlag, 25> kFlagNames = {{
    {"TOGGLE_BIT", Flags::TOGGLE_BIT},
    {"S_3", Flags::S_3},
    {"S_5", Flags::S_5},
    {"S_6", Flags::S_6},
    {"S_0", Flags::S_0},
    {"S_1", Flags::S_1},
    {"S_2", Flags::S_2},
    {"S_4", Flags::S_4},
    {"S_MASK", Flags::S_MASK},
    {"EXPEDITED", Flags::EXPEDITED},
    {"SIZE_SPECIFIED", Flags::SIZE_SPECIFIED},
    {"CONTINUE", Flags::CONTINUE},
    {"N_3", Flags::N_3},
    {"N_0", Flags::N_0},
    {"N_1", Flags::N_1},
    {"N_2", Flags::N_2},
    {"N_MASK", Flags::N_MASK},
    {"N8_3", Flags::N8_3},
    {"N8_6", Flags::N8_6},
    {"N8_0", Flags::N8_0},
    {"N8_1", Flags::N8_1},
    {"N8_2", Flags::N8_2},
    {"N8_4", Flags::N8_4},
    {"N8_5", Flags::N8_5},
    {"N8_MASK", Flags::N8_MASK},
}};

}  // namespace

std::string to_string(Flags flags) {
    if (flags.bits() == 0) {
        return "Flags(0x0)";
    }
    std::string names;
    uint8_t remaining = flags.bits();
    for (const NamedFlag& named : kFlagNames) {
        if (remaining == 0) {
            break;
        }
        // A name is written only when it is fully set and still adds a bit: constants of value
        // zero and constants already covered by earlier names are skipped.
        const uint8_t bits = named.value.bits();
        if (flags.contains(named.value) && (remaining & bits) != 0) {
            names += names.empty() ? "" : " | ";
            names += named.name;
            remaining &= static_cast<uint8_t>(~bits);
        }
    }
    // Every bit has a one-bit constant of its own, so no bits remain here.
    return "Flags(" + names + ")";
}

}  // namespace kiv::proto::sdo
