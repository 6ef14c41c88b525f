/*
 * Builds the SDO client's request frames and writes them out. Each static factory picks the
 * command byte from the specifier plus the toggle, expedited, size and n bits. It stores one
 * payload alternative whose byte arrays are zero-filled to fixed widths. write_options then
 * appends that command byte and the payload, with multi-byte fields least significant byte first.
 * The two data-carrying factories check the length and throw Abort before building anything.
 */
#include "sdo/request.hpp"

#include <algorithm>

#include "base/abort.hpp"

namespace kiv::proto::sdo {

namespace {

// Copies `data` to the front of a zeroed N-byte array, so the bytes past data.size() stay zero.
// `data` must hold at most N bytes, and both callers check this first.
template <size_t N>
std::array<uint8_t, N> zero_filled(std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    std::copy(data.begin(), data.end(), out.begin());
    return out;
}

// Low byte first: 0x1017 appends 0x17, then 0x10.
void put_u16_le(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Two 16-bit halves, low half first, give four bytes with the least significant first.
void put_u32_le(std::vector<uint8_t>& out, uint32_t value) {
    put_u16_le(out, static_cast<uint16_t>(value));
    put_u16_le(out, static_cast<uint16_t>(value >> 16));
}

}  // namespace

SdoRequest SdoRequest::initiate_upload(uint16_t index, uint8_t subindex) {
    // A reserved value of 0 writes the four zero bytes after the subindex.
    return SdoRequest{Flags::S_2, {RequestData::InitiateUpload{index, subindex, 0}}};
}

SdoRequest SdoRequest::upload_segment(bool toggle) {
    // The caller supplies the alternating toggle; this only decides whether bit 0x10 is set.
    const Flags cmd = toggle ? Flags::S_3 | Flags::TOGGLE_BIT : Flags::S_3;
    return SdoRequest{cmd, {RequestData::UploadSegment{}}};
}

SdoRequest SdoRequest::initiate_download(uint16_t index, uint8_t subindex, uint32_t size) {
    return SdoRequest{Flags::S_1 | Flags::SIZE_SPECIFIED,
                      {RequestData::InitiateDownload{index, subindex, size}}};
}

SdoRequest SdoRequest::initiate_download_expedited(uint16_t index, uint8_t subindex,
                                                   std::span<const uint8_t> data) {
    // Rejecting sizes outside 1 to 4 keeps zero_filled<4> within its array and keeps 4 - size from
    // wrapping below zero.
    if (data.empty() || data.size() > 4) {
        throw Abort("wrong size");
    }
    // n counts the unused data bytes, in bits 2-3. Three bytes give (4 - 3) << 2 = 4, so the
    // command byte is 0x27; one byte gives 12.
    const auto n = static_cast<uint8_t>((4 - data.size()) << 2);
    const Flags cmd = Flags::S_1 | Flags::EXPEDITED | Flags::SIZE_SPECIFIED | Flags(n);
    return SdoRequest{
        cmd, {RequestData::InitiateDownloadExpedited{index, subindex, zero_filled<4>(data)}}};
}

SdoRequest SdoRequest::download_segment(bool toggle, std::span<const uint8_t> data, bool last) {
    // The same limit keeps zero_filled<7> within its array.
    if (data.empty() || data.size() > 7) {
        throw Abort("wrong size");
    }
    // n counts the unused bytes; a full segment of 7 bytes has n = 0.
    const auto n = static_cast<uint8_t>(((7 - data.size()) << 1) & Flags::N8_MASK.bits());
    // Three bytes give (7 - 3) << 1 = 8; the mask keeps n within bits 1-3.
    Flags cmd = Flags::S_0 | Flags(n);
    if (toggle) {
        cmd = cmd | Flags::TOGGLE_BIT;
    }
    if (last) {
        // The server sees the c bit set only on the segment that ends the download.
        cmd = cmd | Flags::CONTINUE;
    }
    return SdoRequest{cmd, {RequestData::DownloadSegment{zero_filled<7>(data)}}};
}

void SdoRequest::write_options(std::vector<uint8_t>& out) const {
    // The command byte always comes first, so every frame starts with it whatever the payload.
    out.push_back(cmd.bits());
    // The branch is chosen at compile time from the alternative the variant holds.
    const auto write_payload = [&out](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, RequestData::InitiateUpload>) {
            put_u16_le(out, payload.index);
            out.push_back(payload.subindex);
            put_u32_le(out, payload.reserved);
        } else if constexpr (std::is_same_v<T, RequestData::InitiateDownload>) {
            put_u16_le(out, payload.index);
            out.push_back(payload.subindex);
            put_u32_le(out, payload.size);
        } else if constexpr (std::is_same_v<T, RequestData::InitiateDownloadExpedited>) {
            put_u16_le(out, payload.index);
            out.push_back(payload.subindex);
            out.insert(out.end(), payload.data.begin(), payload.data.end());
        } else if constexpr (std::is_same_v<T, RequestData::UploadSegment>) {
            // The reserved array is brace-initialised, so these are seven zero bytes.
            out.insert(out.end(), payload.reserved.begin(), payload.reserved.end());
        } else {
            // The only alternative left is DownloadSegment, which has seven zero-filled data
            // bytes.
            out.insert(out.end(), payload.data.begin(), payload.data.end());
        }
    };
    std::visit(write_payload, req.value);
}

}  // namespace kiv::proto::sdo
