#pragma once
// The SDO frame codec (CiA 301, expedited and segmented transfers; no block transfer): the command
// byte, the five requests the client sends and the answers a server gives, with their 8-byte
// little-endian wire form and their text forms.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/byte_reader.hpp"
#include "sdo/abort_code.hpp"

namespace kiv::proto::sdo {

// ---- Command byte -------------------------------------------------------------------------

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

// ---- Requests -----------------------------------------------------------------------------

// Nested payload types carry no default member initialisers (their enclosing type must be
// complete first); build them with braces, which zero their fields.
struct RequestData {
    struct InitiateUpload {
        uint16_t index;
        uint8_t subindex;
        uint32_t reserved;
        friend bool operator==(const InitiateUpload&, const InitiateUpload&) = default;
    };
    struct InitiateDownload {
        uint16_t index;
        uint8_t subindex;
        uint32_t size;  // bytes the download will carry
        friend bool operator==(const InitiateDownload&, const InitiateDownload&) = default;
    };
    struct InitiateDownloadExpedited {
        uint16_t index;
        uint8_t subindex;
        std::array<uint8_t, 4> data;  // the given bytes, zero-filled
        friend bool operator==(const InitiateDownloadExpedited&,
                               const InitiateDownloadExpedited&) = default;
    };
    struct UploadSegment {
        std::array<uint8_t, 7> reserved;
        friend bool operator==(const UploadSegment&, const UploadSegment&) = default;
    };
    struct DownloadSegment {
        std::array<uint8_t, 7> data;  // the given bytes, zero-filled
        friend bool operator==(const DownloadSegment&, const DownloadSegment&) = default;
    };

    std::variant<InitiateUpload, InitiateDownload, InitiateDownloadExpedited, UploadSegment,
                 DownloadSegment>
        value;

    friend bool operator==(const RequestData&, const RequestData&) = default;
};

struct SdoRequest {
    Flags cmd;
    RequestData req;

    // 0x40, index, subindex, 4 zero bytes.
    static SdoRequest initiate_upload(uint16_t index, uint8_t subindex);
    // 0x60, or 0x70 with the toggle set; 7 zero bytes.
    static SdoRequest upload_segment(bool toggle);
    // 0x21, index, subindex, size. Segmented download of `size` bytes.
    static SdoRequest initiate_download(uint16_t index, uint8_t subindex, uint32_t size);
    // 0x23 | (4 - length) << 2, index, subindex, the data zero-filled to 4 bytes.
    // Throws kiv::Abort("wrong size") for 0 or more than 4 bytes.
    static SdoRequest initiate_download_expedited(uint16_t index, uint8_t subindex,
                                                  std::span<const uint8_t> data);
    // n = 7 - length in bits 1-3 (0 for 7 bytes), 0x10 with the toggle, 0x01 (CONTINUE) for the
    // last segment; the data zero-filled to 7 bytes.
    // Throws kiv::Abort("wrong size") for 0 or more than 7 bytes: such a segment has no frame.
    static SdoRequest download_segment(bool toggle, std::span<const uint8_t> data, bool last);

    // Appends the 8 bytes of the frame; every field little-endian.
    void write_options(std::vector<uint8_t>& out) const;

    friend bool operator==(const SdoRequest&, const SdoRequest&) = default;
};

// ---- Responses ----------------------------------------------------------------------------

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
