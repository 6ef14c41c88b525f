/*
 * Turns 32-bit values into the closed set of SDO abort codes, and codes back into their names,
 * through the single table kCodes of code and name pairs. abort_code_from_value scans that table
 * for an exact value. read_abort_code reads the value from the wire, passes it to that scan, and
 * rewinds the reader when no entry matches. to_string scans the same table by code.
 */
#include "sdo/abort_code.hpp"

#include <array>
#include <string_view>

namespace kiv::proto::sdo_abort {

namespace {

struct Named {
    AbortCode code;
    std::string_view name;
};

// Stringizing with #name makes each entry's text the enumerator's own spelling, so the table
// cannot hold a name that differs from its code.
#define KIV_ABORT_CODE(name)   \
    Named {                    \
        AbortCode::name, #name \
    }
// An enumerator left out of this table counts as unknown: abort_code_from_value rejects its value
// and to_string prints the numeric form.
constexpr std::array<Named, 29> kCodes = {
    KIV_ABORT_CODE(ToggleBitNotAlternated),
    KIV_ABORT_CODE(SdoProtocolTimedOut),
    KIV_ABORT_CODE(ClientServerCommandSpecifierInvalid),
    KIV_ABORT_CODE(InvalidBlockSize),
    KIV_ABORT_CODE(InvalidSequenceNumber),
    KIV_ABORT_CODE(CrcError),
    KIV_ABORT_CODE(OutOfMemory),
    KIV_ABORT_CODE(UnsupportedAccessToObject),
    KIV_ABORT_CODE(AttemptToReadWriteOnlyObject),
    KIV_ABORT_CODE(AttemptToWriteReadOnlyObject),
    KIV_ABORT_CODE(ObjectDoesNotExistInObjectDictionary),
    KIV_ABORT_CODE(ObjectCannotBeMappedToPdo),
    KIV_ABORT_CODE(NumberAndLengthOfObjectsExceedPdoLength),
    KIV_ABORT_CODE(GeneralParameterIncompatibilityReason),
    KIV_ABORT_CODE(GeneralInternalIncompatibilityInDevice),
    KIV_ABORT_CODE(AccessFailedDueToHardwareError),
    KIV_ABORT_CODE(DataTypeDoesNotMatchLengthOfServiceParameter),
    KIV_ABORT_CODE(DataTypeDoesNotMatchLengthTooHigh),
    KIV_ABORT_CODE(DataTypeDoesNotMatchLengthTooLow),
    KIV_ABORT_CODE(MaximumValueLessThanMinimumValue),
    KIV_ABORT_CODE(SubIndexDoesNotExist),
    KIV_ABORT_CODE(ValueRangeOfParameterExceeded),
    KIV_ABORT_CODE(ValueOfParameterWrittenTooHigh),
    KIV_ABORT_CODE(ValueOfParameterWrittenTooLow),
    KIV_ABORT_CODE(GeneralError),
    KIV_ABORT_CODE(DataCannotBeTransferredToApplication),
    KIV_ABORT_CODE(DataCannotBeTransferredDueToLocalControl),
    KIV_ABORT_CODE(DataCannotBeTransferredDueToDeviceState),
    KIV_ABORT_CODE(ObjectDictionaryDynamicGenerationFails),
};
#undef KIV_ABORT_CODE

}  // namespace

// Linear scan where the first match wins. For example, 0x06020000 gives
// ObjectDoesNotExistInObjectDictionary, while 0x06020001 matches nothing and gives nullopt.
std::optional<AbortCode> abort_code_from_value(uint32_t value) {
    for (const Named& entry : kCodes) {
        if (static_cast<uint32_t>(entry.code) == value) {
            return entry.code;
        }
    }
    return std::nullopt;
}

ReadResult<AbortCode> read_abort_code(Reader& reader) {
    // The start is kept so an unknown value is reported at, and rewound to, the code's first byte
    // rather than the byte after it.
    const size_t start = reader.pos();
    if (auto short_input = reader.require(4)) {
        return std::move(*short_input);
    }
    const uint32_t value = reader.u32_le();
    if (const auto code = abort_code_from_value(value)) {
        return *code;
    }
    reader.seek(start);
    return ParseError::no_variant(start).with_context("Unexpected value for enum: " +
                                                      std::to_string(value));
}

std::string to_string(AbortCode code) {
    for (const Named& entry : kCodes) {
        if (entry.code == code) {
            return std::string(entry.name);
        }
    }
    // Only a value forced into the enum lands here; show it rather than lose it.
    return "AbortCode(" + std::to_string(static_cast<uint32_t>(code)) + ")";
}

}  // namespace kiv::proto::sdo_abort
