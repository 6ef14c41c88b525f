#pragma once
// The five SDO requests the client sends (expedited and segmented transfers; no block transfer)
// and their 8-byte little-endian wire form.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "sdo/command_byte.hpp"

namespace kiv::proto::sdo {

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

}  // namespace kiv::proto::sdo
