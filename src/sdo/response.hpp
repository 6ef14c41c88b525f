#pragma once
// The answers an SDO server gives: read from their 8-byte little-endian wire form, with their text
// forms.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/byte_reader.hpp"
#include "sdo/abort_code.hpp"
#include "sdo/command_byte.hpp"

namespace kiv::proto::sdo {

struct DownloadResponse {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint32_t size = 0;
    friend bool operator==(const DownloadResponse&, const DownloadResponse&) = default;
};

struct UploadResponseData {
    struct Size {
        uint32_t value;  // bytes the segments will carry
        friend bool operator==(const Size&, const Size&) = default;
    };
    struct ExpeditedWithoutSize {
        friend bool operator==(const ExpeditedWithoutSize&, const ExpeditedWithoutSize&) = default;
    };
    struct DataExpedited {
        std::vector<uint8_t> value;  // 1 to 4 bytes
        friend bool operator==(const DataExpedited&, const DataExpedited&) = default;
    };
    struct E0S0NotSupported {
        friend bool operator==(const E0S0NotSupported&, const E0S0NotSupported&) = default;
    };

    std::variant<Size, ExpeditedWithoutSize, DataExpedited, E0S0NotSupported> value;

    friend bool operator==(const UploadResponseData&, const UploadResponseData&) = default;
};

struct UploadResponse {
    uint16_t index = 0;
    uint8_t subindex = 0;
    UploadResponseData data;
    friend bool operator==(const UploadResponse&, const UploadResponse&) = default;
};

// Data of a download or upload segment answer: 7 - n bytes from byte 1.
struct SegmentData {
    std::vector<uint8_t> data;

    // n is bits 1-3 of `cmd`.
    static ReadResult<SegmentData> read_options(Reader& reader, Flags cmd);

    friend bool operator==(const SegmentData&, const SegmentData&) = default;
};

struct AbortResponse {
    uint16_t index = 0;
    uint8_t subindex = 0;
    sdo_abort::AbortCode reason = sdo_abort::AbortCode::GeneralError;
    friend bool operator==(const AbortResponse&, const AbortResponse&) = default;
};

struct ResponseData {
    struct Download {
        DownloadResponse value;
        friend bool operator==(const Download&, const Download&) = default;
    };
    struct DownloadSegment {
        SegmentData value;
        friend bool operator==(const DownloadSegment&, const DownloadSegment&) = default;
    };
    struct Upload {
        UploadResponse value;
        friend bool operator==(const Upload&, const Upload&) = default;
    };
    struct UploadSegment {
        SegmentData value;
        friend bool operator==(const UploadSegment&, const UploadSegment&) = default;
    };
    struct Abort {
        AbortResponse value;
        friend bool operator==(const Abort&, const Abort&) = default;
    };

    std::variant<Download, DownloadSegment, Upload, UploadSegment, Abort> value;

    friend bool operator==(const ResponseData&, const ResponseData&) = default;
};

struct SdoResponse {
    Flags cmd;  // all eight bits of byte 0, toggle and c bit included
    ResponseData resp;

    // Reads one answer from byte 0 on (little-endian); the kind is chosen by the specifier in
    // bits 5-7. Specifiers 5 to 7 and abort codes outside the table fail.
    static ReadResult<SdoResponse> read_options(Reader& reader);
    static ReadResult<SdoResponse> read(std::span<const uint8_t> bytes);

    friend bool operator==(const SdoResponse&, const SdoResponse&) = default;
};

// "SdoResponse { cmd: Flags(S_3), resp: Download(DownloadResponse { index: 4096, ... }) }"
std::string to_string(const SdoResponse& response);
std::string to_string(const ResponseData& data);
std::string to_string(const DownloadResponse& response);
std::string to_string(const UploadResponse& response);
std::string to_string(const UploadResponseData& data);
std::string to_string(const SegmentData& segment);
std::string to_string(const AbortResponse& response);

}  // namespace kiv::proto::sdo
