#pragma once
// The SDO abort codes this system understands: the closed table of CiA 301 codes a server may put
// in bytes 4-7 of an abort answer. No other 32-bit value is a code.
#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_reader.hpp"

namespace kiv::proto::sdo_abort {

enum class AbortCode : uint32_t {
    ToggleBitNotAlternated = 0x05030000,
    SdoProtocolTimedOut = 0x05040000,
    ClientServerCommandSpecifierInvalid = 0x05040001,
    InvalidBlockSize = 0x05040002,
    InvalidSequenceNumber = 0x05040003,
    CrcError = 0x05040004,
    OutOfMemory = 0x05040005,
    UnsupportedAccessToObject = 0x06010000,
    AttemptToReadWriteOnlyObject = 0x06010001,
    AttemptToWriteReadOnlyObject = 0x06010002,
    ObjectDoesNotExistInObjectDictionary = 0x06020000,
    ObjectCannotBeMappedToPdo = 0x06040041,
    NumberAndLengthOfObjectsExceedPdoLength = 0x06040042,
    GeneralParameterIncompatibilityReason = 0x06040043,
    GeneralInternalIncompatibilityInDevice = 0x06040047,
    AccessFailedDueToHardwareError = 0x06060000,
    DataTypeDoesNotMatchLengthOfServiceParameter = 0x06070010,
    DataTypeDoesNotMatchLengthTooHigh = 0x06070012,
    DataTypeDoesNotMatchLengthTooLow = 0x06070013,
    MaximumValueLessThanMinimumValue = 0x06090036,
    SubIndexDoesNotExist = 0x06090011,
    ValueRangeOfParameterExceeded = 0x06090030,
    ValueOfParameterWrittenTooHigh = 0x06090031,
    ValueOfParameterWrittenTooLow = 0x06090032,
    GeneralError = 0x08000000,
    DataCannotBeTransferredToApplication = 0x08000020,
    DataCannotBeTransferredDueToLocalControl = 0x08000021,
    DataCannotBeTransferredDueToDeviceState = 0x08000022,
    ObjectDictionaryDynamicGenerationFails = 0x08000023,
};

// The code with exactly this value; nothing for a value outside the table.
std::optional<AbortCode> abort_code_from_value(uint32_t value);

// Reads 4 bytes little-endian. A value outside the table fails with a no-variant failure at the
// code's position, in context "Unexpected value for enum: <value>", and leaves the reader there.
ReadResult<AbortCode> read_abort_code(Reader& reader);

// The code's name alone, e.g. "ObjectDoesNotExistInObjectDictionary".
std::string to_string(AbortCode code);

}  // namespace kiv::proto::sdo_abort
