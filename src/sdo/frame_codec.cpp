/*
 * Encodes the client's SDO requests into 8-byte frames, decodes server answers from bytes, and
 * gives every type a text form. The request builders set the command bits and pick a payload
 * alternative; write_options then writes the command byte and the payload little-endian.
 * SdoResponse::read wraps the bytes in a Reader. read_options takes the command byte and tries
 * each entry of kVariants in order, each guarded by the specifier in bits 5-7. The failures of all
 * five are gathered into one no-variant error.
 */
#include "sdo/frame_codec.hpp"

#include <algorithm>
#include <string_view>

#include "base/abort.hpp"
#include "base/text_form.hpp"

namespace kiv::proto::sdo {

// ---- Command byte -------------------------------------------------------------------------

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

// Walks kFlagNames in table order, not in bit order. For example, 0x43 gives S_2 (0x40), then
// EXPEDITED (0x02), then SIZE_SPECIFIED (0x01), printed as "Flags(S_2 | EXPEDITED |
// SIZE_SPECIFIED)"; CONTINUE shares bit 0x01 and, coming later, never appears. 0x60 prints as
// "Flags(S_3)" because S_3 comes before S_1 and S_2.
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
            // Clearing the named bits is what keeps later overlapping constants, such as S_2 after
            // S_3 or N_1 after N_3, from being printed as well.
            remaining &= static_cast<uint8_t>(~bits);
        }
    }
    // Every bit has a one-bit constant of its own, so no bits remain here.
    return "Flags(" + names + ")";
}

// ---- Requests -----------------------------------------------------------------------------

namespace {

// Copies data into the front of an N-byte array and leaves the rest zero. Every caller has already
// checked data.size() <= N, which std::copy relies on because it does no bounds check.
template <size_t N>
std::array<uint8_t, N> zero_filled(std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    std::copy(data.begin(), data.end(), out.begin());
    return out;
}

// Writes the low byte first; put_u32_le builds on this, so 0x12345678 goes out as 78 56 34 12.
void put_u16_le(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_u32_le(std::vector<uint8_t>& out, uint32_t value) {
    put_u16_le(out, static_cast<uint16_t>(value));
    put_u16_le(out, static_cast<uint16_t>(value >> 16));
}

}  // namespace

SdoRequest SdoRequest::initiate_upload(uint16_t index, uint8_t subindex) {
    return SdoRequest{Flags::S_2, {RequestData::InitiateUpload{index, subindex, 0}}};
}

SdoRequest SdoRequest::upload_segment(bool toggle) {
    const Flags cmd = toggle ? Flags::S_3 | Flags::TOGGLE_BIT : Flags::S_3;
    return SdoRequest{cmd, {RequestData::UploadSegment{}}};
}

SdoRequest SdoRequest::initiate_download(uint16_t index, uint8_t subindex, uint32_t size) {
    return SdoRequest{Flags::S_1 | Flags::SIZE_SPECIFIED,
                      {RequestData::InitiateDownload{index, subindex, size}}};
}

SdoRequest SdoRequest::initiate_download_expedited(uint16_t index, uint8_t subindex,
                                                   std::span<const uint8_t> data) {
    // With 0 bytes, (4 - 0) << 2 would be 0x10, the toggle bit, so sizes outside 1 to 4 are
    // refused before any bits are built.
    if (data.empty() || data.size() > 4) {
        throw Abort("wrong size");
    }
    // n counts the unused data bytes and sits in bits 2-3. For example, 3 bytes give n = 1,
    // shifted to 0x04, so cmd is 0x20 | 0x02 | 0x01 | 0x04 = 0x27.
    const auto n = static_cast<uint8_t>((4 - data.size()) << 2);
    const Flags cmd = Flags::S_1 | Flags::EXPEDITED | Flags::SIZE_SPECIFIED | Flags(n);
    return SdoRequest{
        cmd, {RequestData::InitiateDownloadExpedited{index, subindex, zero_filled<4>(data)}}};
}

SdoRequest SdoRequest::download_segment(bool toggle, std::span<const uint8_t> data, bool last) {
    // 0 bytes would give n = 7, and more than 7 would wrap the unsigned subtraction 7 - size, so
    // both are refused before the command byte is built.
    if (data.empty() || data.size() > 7) {
        throw Abort("wrong size");
    }
    // n counts the unused bytes; a full segment of 7 bytes has n = 0.
    const auto n = static_cast<uint8_t>(((7 - data.size()) << 1) & Flags::N8_MASK.bits());
    // For example, 5 bytes give n = 2, shifted to 0x04; with toggle and last set the byte becomes
    // 0x04 | 0x10 | 0x01 = 0x15. For 1 to 7 bytes the shifted n is at most 0x0C, so the N8_MASK
    // mask leaves it unchanged.
    Flags cmd = Flags::S_0 | Flags(n);
    if (toggle) {
        cmd = cmd | Flags::TOGGLE_BIT;
    }
    if (last) {
        cmd = cmd | Flags::CONTINUE;
    }
    return SdoRequest{cmd, {RequestData::DownloadSegment{zero_filled<7>(data)}}};
}

// Appends to out without clearing it. Each payload alternative writes exactly 7 bytes (2 + 1 + 4
// for the initiate kinds, 7 for the segments), so with the command byte every request is 8 bytes.
void SdoRequest::write_options(std::vector<uint8_t>& out) const {
    out.push_back(cmd.bits());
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
            out.insert(out.end(), payload.reserved.begin(), payload.reserved.end());
        } else {
            out.insert(out.end(), payload.data.begin(), payload.data.end());
        }
    };
    std::visit(write_payload, req.value);
}

// ---- Responses ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kContextSelf = "While parsing field 'self_0' in ResponseData::";

// Payload of an initiate-download answer: 7 bytes after the command byte, holding index, subindex
// and a 32-bit size, all little-endian.
ReadResult<DownloadResponse> read_download(Reader& reader) {
    if (auto short_input = reader.require(7)) {
        return std::move(*short_input);
    }
    DownloadResponse response;
    response.index = reader.u16_le();
    response.subindex = reader.u8();
    response.size = reader.u32_le();
    return response;
}

// The e and s bits pick the form. With e = 0, s = 1 it reads a 4-byte size; with e = 1, s = 0 it
// reads nothing; with e = 1, s = 1 it reads 4 - n bytes, n taken from bits 2-3 (cmd 0x4B gives n =
// 2, so 2 bytes). With e = 0, s = 0 it succeeds as E0S0NotSupported without reading.
ReadResult<UploadResponseData> read_upload_data(Reader& reader, Flags cmd) {
    const bool e = cmd.contains(Flags::EXPEDITED);
    const bool s = cmd.contains(Flags::SIZE_SPECIFIED);
    if (!e && s) {
        if (auto short_input = reader.require(4)) {
            return std::move(*short_input);
        }
        return UploadResponseData{UploadResponseData::Size{reader.u32_le()}};
    }
    if (e && !s) {
        return UploadResponseData{UploadResponseData::ExpeditedWithoutSize{}};
    }
    if (e && s) {
        const size_t n = (cmd.bits() >> 2) & 3;
        if (auto short_input = reader.require(4 - n)) {
            return std::move(*short_input);
        }
        return UploadResponseData{UploadResponseData::DataExpedited{reader.take(4 - n)}};
    }
    return UploadResponseData{UploadResponseData::E0S0NotSupported{}};
}

// Index and subindex are required up front; a failure inside the data is passed up with the field
// name added as context.
ReadResult<UploadResponse> read_upload(Reader& reader, Flags cmd) {
    if (auto short_input = reader.require(3)) {
        return std::move(*short_input);
    }
    const uint16_t index = reader.u16_le();
    const uint8_t subindex = reader.u8();
    auto data = read_upload_data(reader, cmd);
    if (!data) {
        return std::move(data.error()).with_context("While parsing field 'data' in UploadResponse");
    }
    return UploadResponse{index, subindex, std::move(data.value())};
}

// Only the 3 bytes of index and subindex are checked here. read_abort_code checks its own 4, and
// an unknown code fails the whole Abort variant.
ReadResult<AbortResponse> read_abort(Reader& reader) {
    if (auto short_input = reader.require(3)) {
        return std::move(*short_input);
    }
    AbortResponse response;
    response.index = reader.u16_le();
    response.subindex = reader.u8();
    auto reason = sdo_abort::read_abort_code(reader);
    if (!reason) {
        return std::move(reason.error())
            .with_context("While parsing field 'reason' in AbortResponse");
    }
    response.reason = reason.value();
    return response;
}

// One variant of ResponseData: its name, the specifier its guard asks for, and its payload.
struct VariantReader {
    std::string_view name;
    Flags specifier;
    std::string_view guard;
    ReadResult<ResponseData> (*read)(Reader&, Flags);
};

// Lifts a payload result into the ResponseData alternative Variant. On failure, the error gains
// context naming the variant, kContextSelf followed by the name.
template <class Variant, class Payload>
ReadResult<ResponseData> wrap(ReadResult<Payload> payload, std::string_view name) {
    if (!payload) {
        return std::move(payload.error())
            .with_context(std::string(kContextSelf) + std::string(name));
    }
    return ResponseData{Variant{std::move(payload.value())}};
}

// Tried in this order; the guards are mutually exclusive.
const std::array<VariantReader, 5> kVariants = {{
    {"Download", Flags::S_3, "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_3`",
     [](Reader& r, Flags) { return wrap<ResponseData::Download>(read_download(r), "Download"); }},
    {"DownloadSegment", Flags::S_1, "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_1`",
     [](Reader& r, Flags cmd) {
         // DownloadSegment and UploadSegment answers share SegmentData::read_options; only the
         // specifier, S_1 or S_0, tells them apart.
         return wrap<ResponseData::DownloadSegment>(SegmentData::read_options(r, cmd),
                                                    "DownloadSegment");
     }},
    {"Upload", Flags::S_2, "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_2`",
     [](Reader& r, Flags cmd) {
         return wrap<ResponseData::Upload>(read_upload(r, cmd), "Upload");
     }},
    {"UploadSegment", Flags::S_0, "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_0`",
     [](Reader& r, Flags cmd) {
         return wrap<ResponseData::UploadSegment>(SegmentData::read_options(r, cmd),
                                                  "UploadSegment");
     }},
    {"Abort", Flags::S_4, "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_4`",
     [](Reader& r, Flags) { return wrap<ResponseData::Abort>(read_abort(r), "Abort"); }},
}};

}  // namespace

// n is bits 1-3 of cmd. For example, 0x0B gives n = 5, so 2 bytes are read; n = 7 reads no bytes
// and yields empty data.
ReadResult<SegmentData> SegmentData::read_options(Reader& reader, Flags cmd) {
    const size_t n = (cmd.bits() >> 1) & 7;
    if (auto short_input = reader.require(7 - n)) {
        return std::move(*short_input);
    }
    return SegmentData{reader.take(7 - n)};
}

// start lies just after the command byte, and every variant seeks back to it, so a variant that
// failed midway does not shift the next one. The specifiers in kVariants are distinct, so at most
// one passes its guard. The others are recorded as assertion failures, so the final error lists
// all five; specifiers 5 to 7 pass none.
ReadResult<SdoResponse> SdoResponse::read_options(Reader& reader) {
    if (auto short_input = reader.require(1)) {
        return std::move(*short_input).with_context("While parsing field 'cmd' in SdoResponse");
    }
    const Flags cmd(reader.u8());
    const size_t start = reader.pos();
    std::vector<VariantFailure> failures;
    for (const VariantReader& variant : kVariants) {
        reader.seek(start);
        // For example, cmd 0x61 gives 0x61 & 0xE0 = 0x60, so only Download is read; the toggle and
        // low bits play no part in the choice.
        if ((cmd & Flags::S_MASK) != variant.specifier) {
            failures.push_back({std::string(variant.name),
                                ParseError::assertion(start, std::string(variant.guard))});
            continue;
        }
        auto resp = variant.read(reader, cmd);
        if (resp) {
            return SdoResponse{cmd, std::move(resp.value())};
        }
        failures.push_back({std::string(variant.name), std::move(resp.error())});
    }
    // On total failure the reader is left just after the command byte, not before it.
    reader.seek(start);
    return ParseError::no_variant(start, std::move(failures))
        .with_context("While parsing field 'resp' in SdoResponse");
}

// Bytes beyond what the chosen variant reads are left unread and not reported.
ReadResult<SdoResponse> SdoResponse::read(std::span<const uint8_t> bytes) {
    Reader reader(bytes);
    return read_options(reader);
}

// ---- Text forms ---------------------------------------------------------------------------

std::string to_string(const DownloadResponse& response) {
    // Numbers print in decimal. subindex, a uint8_t, is promoted to int by std::to_string, so it
    // prints as a number rather than a character.
    return "DownloadResponse { index: " + std::to_string(response.index) +
           ", subindex: " + std::to_string(response.subindex) +
           ", size: " + std::to_string(response.size) + " }";
}

std::string to_string(const UploadResponseData& data) {
    struct Text {
        std::string operator()(const UploadResponseData::Size& size) const {
            return "Size(" + std::to_string(size.value) + ")";
        }
        std::string operator()(const UploadResponseData::ExpeditedWithoutSize&) const {
            return "ExpeditedWithoutSize";
        }
        std::string operator()(const UploadResponseData::DataExpedited& data) const {
            return "DataExpedited(" + text_form::bytes(data.value) + ")";
        }
        std::string operator()(const UploadResponseData::E0S0NotSupported&) const {
            return "E0S0NotSupported";
        }
    };
    return std::visit(Text{}, data.value);
}

std::string to_string(const UploadResponse& response) {
    return "UploadResponse { index: " + std::to_string(response.index) +
           ", subindex: " + std::to_string(response.subindex) +
           ", data: " + to_string(response.data) + " }";
}

std::string to_string(const SegmentData& segment) {
    return "SegmentData { data: " + text_form::bytes(segment.data) + " }";
}

// The reason prints as the enumerator name from sdo_abort::to_string, or as AbortCode(<value>) for
// a value outside its table.
std::string to_string(const AbortResponse& response) {
    return "AbortResponse { index: " + std::to_string(response.index) +
           ", subindex: " + std::to_string(response.subindex) +
           ", reason: " + sdo_abort::to_string(response.reason) + " }";
}

std::string to_string(const ResponseData& data) {
    struct Text {
        std::string operator()(const ResponseData::Download& v) const {
            return "Download(" + to_string(v.value) + ")";
        }
        std::string operator()(const ResponseData::DownloadSegment& v) const {
            return "DownloadSegment(" + to_string(v.value) + ")";
        }
        std::string operator()(const ResponseData::Upload& v) const {
            return "Upload(" + to_string(v.value) + ")";
        }
        std::string operator()(const ResponseData::UploadSegment& v) const {
            return "UploadSegment(" + to_string(v.value) + ")";
        }
        std::string operator()(const ResponseData::Abort& v) const {
            return "Abort(" + to_string(v.value) + ")";
        }
    };
    return std::visit(Text{}, data.value);
}

// Puts the command byte's flag names together with the nested text of the answer.
std::string to_string(const SdoResponse& response) {
    return "SdoResponse { cmd: " + to_string(response.cmd) + ", resp: " + to_string(response.resp) +
           " }";
}

}  // namespace kiv::proto::sdo
