// The SDO transfers: upload and download, expedited or segmented, and the checks that decide
// whether an answer belongs to the step that asked for it.
#include "sdo/sdo_client.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace kiv {

using proto::sdo::Flags;
using proto::sdo::ResponseData;
using proto::sdo::SdoRequest;
using proto::sdo::SdoResponse;
using proto::sdo::UploadResponseData;

namespace {

// Payload bytes in one segment, since one byte of the eight-byte CAN frame holds the SDO command;
// 12 bytes go as a 7-byte and then a 5-byte segment.
constexpr std::size_t kSegmentBytes = 7;

// The step's text followed by the printed answer, so the error shows what was expected and what
// actually came.
CoError wrong_answer(const char* text, const SdoResponse& answer) {
    return CoError::sdo_wrong_answer(text + proto::sdo::to_string(answer));
}

// The same error kind, but it prints only the command flags: it is for initiate-upload answers
// whose flag combination the client does not handle.
CoError unsupported_upload(const char* text, Flags cmd) {
    return CoError::sdo_wrong_answer(text + proto::sdo::to_string(cmd));
}

// Null when the answer's variant holds another kind of answer, so the callers can test for the
// kind without an exception.
template <class Kind>
const Kind* as(const SdoResponse& answer) {
    return std::get_if<Kind>(&answer.resp.value);
}

bool toggle_of(const SdoResponse& answer) {
    return answer.cmd.contains(Flags::TOGGLE_BIT);
}

// The answer to an initiate request as a `Kind` answer for the requested entry, or the error
// that ends the transfer, with the texts of the transfer's step.
template <class Kind>
CoResult<const Kind*> initiate_answer(const SdoResponse& answer, std::uint16_t index,
                                      std::uint8_t subindex, const char* wrong_kind,
                                      const char* other_entry) {
    // The kind is checked first, and the entry is compared only on an answer of the right kind.
    const auto* initiated = as<Kind>(answer);
    if (initiated == nullptr) {
        return wrong_answer(wrong_kind, answer);
    }
    // An answer for another index or subindex ends the transfer rather than being taken as this
    // entry's answer.
    if (initiated->value.index != index || initiated->value.subindex != subindex) {
        return wrong_answer(other_entry, answer);
    }
    return initiated;
}

// The answer to a segment request as a `Kind` answer carrying the requested toggle bit, or the
// error that ends the transfer, with the texts of the transfer's step.
template <class Kind>
CoResult<const Kind*> segment_answer(const SdoResponse& answer, bool requested_toggle,
                                     const char* wrong_kind, const char* not_alternated) {
    const auto* segment = as<Kind>(answer);
    if (segment == nullptr) {
        return wrong_answer(wrong_kind, answer);
    }
    // The server's answer must carry the toggle value of the request; a repeated answer to the
    // previous segment carries the other value and is refused.
    if (toggle_of(answer) != requested_toggle) {
        return wrong_answer(not_alternated, answer);
    }
    return segment;
}

}  // namespace

// ---- Upload -----------------------------------------------------------------------------------

asio::awaitable<CoResult<std::vector<std::uint8_t>>> SdoClient::upload(std::uint16_t index,
                                                                       std::uint8_t subindex) {
    // An error from the exchange ends the upload with that same error.
    auto exchanged = co_await retry_send_and_wait(SdoRequest::initiate_upload(index, subindex));
    if (!exchanged) {
        co_return exchanged.error();
    }
    const SdoResponse& answer = exchanged.value();
    auto initiated = initiate_answer<ResponseData::Upload>(
        answer, index, subindex, "initiate_upload expected InitiateUpload but: ",
        "initiate_upload: answer for another entry: ");
    if (!initiated) {
        co_return initiated.error();
    }

    // The initiate answer's data picks the path: expedited bytes are returned as they are, an
    // announced size leads to the segments, and no size is an error.
    const auto& data = initiated.value()->value.data.value;
    if (const auto* expedited = std::get_if<UploadResponseData::DataExpedited>(&data)) {
        co_return expedited->value;
    }
    // The announced size is the only end condition for the segment loop.
    if (const auto* size = std::get_if<UploadResponseData::Size>(&data)) {
        auto collected = co_await upload_segments(size->value);
        co_return collected;
    }
    if (std::holds_alternative<UploadResponseData::ExpeditedWithoutSize>(data)) {
        co_return unsupported_upload("resp EXPEDITED=1 but SIZE_SPECIFIED=0. Not supported: ",
                                     answer.cmd);
    }
    // Reached when the data holds none of the three alternatives checked above.
    co_return unsupported_upload("resp EXPEDITED=0 but SIZE_SPECIFIED=0. Not supported: ",
                                 answer.cmd);
}

asio::awaitable<CoResult<std::vector<std::uint8_t>>> SdoClient::upload_segments(
    std::uint32_t size) {
    // Grown as segments arrive: the announced size is the server's word, not a reservation.
    std::vector<std::uint8_t> collected;
    // The first segment request carries toggle 0.
    bool toggle = false;
    // At least one segment is asked for, also when the size is 0; the end is decided by the
    // size alone, not by the c bit.
    for (;;) {
        auto exchanged = co_await retry_send_and_wait(SdoRequest::upload_segment(toggle));
        if (!exchanged) {
            co_return exchanged.error();
        }
        auto segment = segment_answer<ResponseData::UploadSegment>(
            exchanged.value(), toggle, "upload_segment: expected UploadSegment but: ",
            "upload_segment: toggle bit not alternated: ");
        if (!segment) {
            co_return segment.error();
        }
        // Flipped only after an accepted answer, so each request alternates with the one before
        // it.
        toggle = !toggle;
        const auto& bytes = segment.value()->value.data;
        collected.insert(collected.end(), bytes.begin(), bytes.end());
        // Size 10: the first segment gives 7 bytes, which is short, so another is asked for; up to
        // 14 bytes are then held, and resize keeps 10. Size 0: the first segment's bytes are cut
        // to an empty result.
        if (collected.size() >= size) {
            collected.resize(size);
            co_return collected;
        }
    }
}

// ---- Download ---------------------------------------------------------------------------------

asio::awaitable<CoResult<void>> SdoClient::download(std::uint16_t index, std::uint8_t subindex,
                                                    std::vector<std::uint8_t> data) {
    // Empty data go the expedited way too, whose request refuses them with an abort.
    if (data.size() <= 4) {
        // Up to 4 bytes fit in the expedited initiate request itself, so no segments follow.
        auto done = co_await download_expedited(index, subindex, std::move(data));
        co_return done;
    }
    auto done = co_await download_segmented(index, subindex, std::move(data));
    co_return done;
}

asio::awaitable<CoResult<void>> SdoClient::download_expedited(std::uint16_t index,
                                                              std::uint8_t subindex,
                                                              std::vector<std::uint8_t> data) {
    // The request is built from the data before the exchange, which may send it more than once.
    auto request = SdoRequest::initiate_download_expedited(index, subindex, data);
    auto exchanged = co_await retry_send_and_wait(std::move(request));
    if (!exchanged) {
        co_return exchanged.error();
    }
    // Only the kind and the entry are checked; a download answer carries nothing else the client
    // uses.
    auto initiated = initiate_answer<ResponseData::Download>(
        exchanged.value(), index, subindex,
        "initiate_download_expedited: expected InitiateDownload but: ",
        "initiate_download_expedited: answer for another entry: ");
    if (!initiated) {
        co_return initiated.error();
    }
    co_return CoResult<void>();
}

asio::awaitable<CoResult<void>> SdoClient::download_segmented(std::uint16_t index,
                                                              std::uint8_t subindex,
                                                              std::vector<std::uint8_t> data) {
    // The total is announced in the initiate request, before any segment is sent.
    const auto size = static_cast<std::uint32_t>(data.size());
    auto exchanged =
        co_await retry_send_and_wait(SdoRequest::initiate_download(index, subindex, size));
    if (!exchanged) {
        co_return exchanged.error();
    }
    auto initiated = initiate_answer<ResponseData::Download>(
        exchanged.value(), index, subindex, "initiate_download: expected InitiateDownload but: ",
        "initiate_download: answer for another entry: ");
    if (!initiated) {
        co_return initiated.error();
    }

    bool toggle = false;
    // 12 bytes: offset 0 sends 7 bytes, offset 7 sends 5 and is last, and offset 14 ends the loop.
    for (std::size_t offset = 0; offset < data.size(); offset += kSegmentBytes) {
        const std::size_t length = std::min(kSegmentBytes, data.size() - offset);
        // Set only on the final chunk, and this path always has more than 4 bytes, so exactly one
        // segment is marked last.
        const bool last = offset + length == data.size();
        // A view into data's bytes, with no copy of its own.
        const std::span<const std::uint8_t> chunk(data.data() + offset, length);
        auto segment_exchanged =
            co_await retry_send_and_wait(SdoRequest::download_segment(toggle, chunk, last));
        if (!segment_exchanged) {
            co_return segment_exchanged.error();
        }
        auto segment = segment_answer<ResponseData::DownloadSegment>(
            segment_exchanged.value(), toggle, "download_segment: expected DownloadSegment but: ",
            "download_segment: toggle bit not alternated: ");
        if (!segment) {
            co_return segment.error();
        }
        // The first segment goes with toggle 0, the second with 1, and so on, each flip following
        // an accepted answer.
        toggle = !toggle;
    }
    // Success only once the last segment's answer has been accepted.
    co_return CoResult<void>();
}

}  // namespace kiv
