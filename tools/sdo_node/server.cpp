/*
 * Answers SDO requests one frame at a time. serve picks a handler from the top three bits of byte
 * 0. The initiate handlers look the entry up with find and either answer in one frame or start a
 * segmented transfer, which the segment handlers continue. The transfer under way lives in mode_,
 * index_, subindex_, pending_, offset_, announced_ and toggle_. abort returns mode_ to Idle, so
 * after any abort a further segment is refused. Multi-byte fields are little-endian.
 */
#include "sdo_node/server.hpp"

#include <algorithm>

namespace kiv::sdo_node {

namespace {

// Bytes 1 and 2, low first: 00 10 gives 0x1000.
std::uint16_t index_of(const Frame& f) {
    return static_cast<std::uint16_t>(f[1] | f[2] << 8);
}

// Bytes 4 to 7, low first; read as the announced size of a segmented download.
std::uint32_t u32_of(const Frame& f) {
    return static_cast<std::uint32_t>(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24);
}

// cmd, the index low byte first, the subindex, then four zero data bytes.
Frame header(std::uint8_t cmd, std::uint16_t index, std::uint8_t subindex) {
    return {cmd,
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            subindex,
            0,
            0,
            0,
            0};
}

Frame with_u32(Frame f, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        f[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return f;
}

}  // namespace

std::optional<Frame> Server::serve(const Frame& request) {
    // 0x40 gives 2 (initiate upload) and 0x23 gives 1 (initiate download). 0x60 gives 3 and 0x00
    // or 0x10 gives 0 (segments). 0x80 gives 4, the client's abort.
    switch (request[0] >> 5) {
        case 1:
            return initiate_download(request);
        case 0:
            return download_segment(request);
        case 2:
            return initiate_upload(request);
        case 3:
            return upload_segment(request);
        case 4:
            mode_ = Mode::Idle;  // the client gave up the transfer
            return std::nullopt;
        default:  // block transfers and the unused specifier
            return abort(abort_code::kCommandSpecifierInvalid, index_of(request), request[3]);
    }
}

// Command byte 0x80 with the code in bytes 4 to 7. Ending the transfer makes any later segment of
// it fail with command specifier invalid.
Frame Server::abort(std::uint32_t code, std::uint16_t index, std::uint8_t subindex) {
    mode_ = Mode::Idle;
    return with_u32(header(0x80, index, subindex), code);
}

std::variant<Entry*, Frame> Server::find(std::uint16_t index, std::uint8_t subindex) {
    auto found = dictionary_.find({index, subindex});
    if (found != dictionary_.end()) {
        return &found->second;
    }
    // Keys order by index first, so lower_bound on subindex 0 lands on this index's first entry if
    // it has any. For 0x1018 sub 9 it finds 0x1018 sub 0, so the subindex is missing. For 0x1019
    // it finds another index or the end, so the object is missing.
    auto same_index = dictionary_.lower_bound({index, 0});
    const bool index_exists = same_index != dictionary_.end() && same_index->first.first == index;
    return abort(index_exists ? abort_code::kSubIndexDoesNotExist : abort_code::kObjectDoesNotExist,
                 index, subindex);
}

std::optional<Frame> Server::refuse_segment(bool toggle, Mode expected) {
    if (mode_ != expected) {
        // With no matching transfer there is no object to name, so index and subindex go out as
        // zero.
        return abort(abort_code::kCommandSpecifierInvalid, 0, 0);
    }
    if (toggle != toggle_) {
        return abort(abort_code::kToggleBitNotAlternated, index_, subindex_);
    }
    return std::nullopt;
}

Frame Server::initiate_upload(const Frame& request) {
    const std::uint16_t index = index_of(request);
    const std::uint8_t subindex = request[3];
    auto found = find(index, subindex);
    if (auto* refused = std::get_if<Frame>(&found)) {
        return *refused;
    }
    const std::vector<std::uint8_t>& value = std::get<Entry*>(found)->value;
    // Idle first, so an initiate drops whatever transfer was under way.
    mode_ = Mode::Idle;
    // 1 to 4 bytes go expedited, with the unused count in bits 2 and 3. One byte gives 0x43 | 3 <<
    // 2 = 0x4F, four bytes give 0x43. An empty value goes segmented with size 0.
    if (!value.empty() && value.size() <= 4) {
        const auto unused = static_cast<std::uint8_t>(4 - value.size());
        Frame answer = header(static_cast<std::uint8_t>(0x43 | unused << 2), index, subindex);
        std::copy(value.begin(), value.end(), answer.begin() + 4);
        return answer;
    }
    mode_ = Mode::Uploading;
    index_ = index;
    subindex_ = subindex;
    // A copy, so a download to the same entry cannot change an upload under way.
    pending_ = value;
    offset_ = 0;
    toggle_ = false;
    return with_u32(header(0x41, index, subindex), static_cast<std::uint32_t>(value.size()));
}

Frame Server::upload_segment(const Frame& request) {
    const bool toggle = (request[0] & 0x10) != 0;
    if (auto refused = refuse_segment(toggle, Mode::Uploading)) {
        return *refused;
    }
    // At most 7 bytes per segment. For the 12-byte device name, the first segment carries 7 bytes
    // with byte 0 = 0x00. The second carries 5 with toggle set, 2 unused and the last bit: 0x15.
    const std::size_t count = std::min<std::size_t>(7, pending_.size() - offset_);
    const bool last = offset_ + count == pending_.size();
    Frame answer{};
    // Echoes the client's toggle, which refuse_segment has checked equals toggle_.
    answer[0] = static_cast<std::uint8_t>((toggle ? 0x10 : 0) | (7 - count) << 1 | (last ? 1 : 0));
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), count, answer.begin() + 1);
    offset_ += count;
    toggle_ = !toggle_;
    if (last) {
        mode_ = Mode::Idle;
    }
    return answer;
}

Frame Server::initiate_download(const Frame& request) {
    const std::uint16_t index = index_of(request);
    const std::uint8_t subindex = request[3];
    auto found = find(index, subindex);
    if (auto* refused = std::get_if<Frame>(&found)) {
        return *refused;
    }
    Entry& entry = *std::get<Entry*>(found);
    if (entry.read_only) {
        return abort(abort_code::kReadOnly, index, subindex);
    }
    const bool expedited = (request[0] & 0x02) != 0;
    const bool size_given = (request[0] & 0x01) != 0;
    mode_ = Mode::Idle;
    if (expedited) {
        // With the size given, bits 2 and 3 hold the unused count: 0x2F gives 1 byte and 0x23
        // gives 4. Without a size all 4 bytes are taken. The value is replaced at once and may
        // change length.
        const std::size_t count = size_given ? 4 - ((request[0] >> 2) & 3) : 4;
        entry.value.assign(request.begin() + 4, request.begin() + 4 + static_cast<long>(count));
    } else {
        mode_ = Mode::Downloading;
        index_ = index;
        subindex_ = subindex;
        // The announced size is checked only at the last segment; without one any length is
        // accepted.
        announced_ = size_given ? std::optional<std::uint32_t>(u32_of(request)) : std::nullopt;
        pending_.clear();
        toggle_ = false;
    }
    return header(0x60, index, subindex);
}

Frame Server::download_segment(const Frame& request) {
    const bool toggle = (request[0] & 0x10) != 0;
    if (auto refused = refuse_segment(toggle, Mode::Downloading)) {
        return *refused;
    }
    // Bits 1 to 3 count the unused bytes of the 7: 0x0B gives 2 bytes.
    const std::size_t count = 7 - ((request[0] >> 1) & 7);
    pending_.insert(pending_.end(), request.begin() + 1,
                    request.begin() + 1 + static_cast<long>(count));
    toggle_ = !toggle_;
    // Bit 0 marks the last segment. Only then do the collected bytes reach the dictionary, so an
    // aborted transfer leaves the entry unchanged.
    if ((request[0] & 0x01) != 0) {
        if (announced_ && pending_.size() != *announced_) {
            return abort(abort_code::kLengthDoesNotMatch, index_, subindex_);
        }
        // Written through the key kept at initiation, where find located the entry.
        dictionary_[{index_, subindex_}].value = pending_;
        mode_ = Mode::Idle;
    }
    // 0x20 with the client's toggle confirms each segment, the last one included.
    return Frame{static_cast<std::uint8_t>(0x20 | (toggle ? 0x10 : 0)), 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace kiv::sdo_node
