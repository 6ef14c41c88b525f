/*
 * Parses an SDO server's answer from a Reader and renders every answer type as text. read_options
 * takes the command byte, then tries each kVariants entry in order, rewinding to just after that
 * byte before each try. An entry whose specifier differs from cmd & S_MASK records an assertion
 * failure without reading. A matching entry parses its payload, and the first success is returned
 * with the whole command byte. When none succeeds, every variant's failure goes into one
 * no_variant error, and each layer adds a context line naming the field it was parsing.
 */
#include "sdo/response.hpp"

#include <array>
#include <string_view>

#include "base/text_form.hpp"

namespace kiv::proto::sdo {

namespace {

// wrap appends the variant name, giving for example "While parsing field 'self_0' in
// ResponseData::Download".
constexpr std::string_view kContextSelf = "While parsing field 'self_0' in ResponseData::";

ReadResult<DownloadResponse> read_download(Reader& reader) {
    // All 7 bytes (index, subindex, 32-bit size) are required up front, so the reads below have
    // their bytes.
    if (auto short_input = reader.require(7)) {
        return std::move(*short_input);
    }
    DownloadResponse response;
    response.index = reader.u16_le();
    response.subindex = reader.u8();
    response.size = reader.u32_le();
    return response;
}

ReadResult<UploadResponseData> read_upload_data(Reader& reader, Flags cmd) {
    // The expedited and size-specified bits choose one of four payload forms.
    const bool e = cmd.contains(Flags::EXPEDITED);
    const bool s = cmd.contains(Flags::SIZE_SPECIFIED);
    // Not expedited but sized: a segmented upload follows, announced by a 4-byte size.
    if (!e && s) {
        if (auto short_input = reader.require(4)) {
            return std::move(*short_input);
        }
        return UploadResponseData{UploadResponseData::Size{reader.u32_le()}};
    }
    if (e && !s) {
        // Consumes nothing; this form carries no data.
        return UploadResponseData{UploadResponseData::ExpeditedWithoutSize{}};
    }
    if (e && s) {
        // n, in bits 2-3, counts the unused bytes. n = 1 takes 3 bytes, and n = 0 takes all 4.
        const size_t n = (cmd.bits() >> 2) & 3;
        if (auto short_input = reader.require(4 - n)) {
            return std::move(*short_input);
        }
        return UploadResponseData{UploadResponseData::DataExpedited{reader.take(4 - n)}};
    }
    // Neither bit set still parses successfully, as its own variant, consuming nothing.
    return UploadResponseData{UploadResponseData::E0S0NotSupported{}};
}

ReadResult<UploadResponse> read_upload(Reader& reader, Flags cmd) {
    // Only index and subindex are checked here; read_upload_data checks the length of its own
    // part.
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

ReadResult<AbortResponse> read_abort(Reader& reader) {
    if (auto short_input = reader.require(3)) {
        return std::move(*short_input);
    }
    AbortResponse response;
    response.index = reader.u16_le();
    response.subindex = reader.u8();
    // The abort code is read from the bytes after the subindex, and a code this reader does not
    // accept fails with context added.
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
    // Message text recorded as this variant's failure when its specifier does not match.
    std::string_view guard;
    // Called with the reader just after the command byte and the whole command byte, because the
    // segment and upload readers need its n, e and s bits.
    ReadResult<ResponseData> (*read)(Reader&, Flags);
};

// On failure, wraps the payload error with the self_0 context for `name`; on success, puts the
// payload into the Variant alternative.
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
         // Both segment answers share SegmentData::read_options; only the specifier (S_1 here, S_0
         // for UploadSegment) tells them apart.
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

ReadResult<SegmentData> SegmentData::read_options(Reader& reader, Flags cmd) {
    // n, in bits 1-3, counts the unused bytes: n = 4 takes 3 bytes, n = 0 takes all 7, and n = 7
    // takes none.
    const size_t n = (cmd.bits() >> 1) & 7;
    if (auto short_input = reader.require(7 - n)) {
        return std::move(*short_input);
    }
    return SegmentData{reader.take(7 - n)};
}

ReadResult<SdoResponse> SdoResponse::read_options(Reader& reader) {
    // Without a command byte no variant can be tried, so this fails before the loop.
    if (auto short_input = reader.require(1)) {
        return std::move(*short_input).with_context("While parsing field 'cmd' in SdoResponse");
    }
    const Flags cmd(reader.u8());
    // Every variant starts reading from this offset, just after the command byte.
    const size_t start = reader.pos();
    std::vector<VariantFailure> failures;
    for (const VariantReader& variant : kVariants) {
        // The rewind undoes whatever a failed earlier variant consumed.
        reader.seek(start);
        // Mismatched variants still add an entry, so the final error lists all five variants.
        if ((cmd & Flags::S_MASK) != variant.specifier) {
            failures.push_back({std::string(variant.name),
                                ParseError::assertion(start, std::string(variant.guard))});
            continue;
        }
        auto resp = variant.read(reader, cmd);
        if (resp) {
            // The first variant that parses wins, and the rest are not tried.
            return SdoResponse{cmd, std::move(resp.value())};
        }
        failures.push_back({std::string(variant.name), std::move(resp.error())});
    }
    // On failure the reader is left just after the command byte.
    reader.seek(start);
    return ParseError::no_variant(start, std::move(failures))
        .with_context("While parsing field 'resp' in SdoResponse");
}

ReadResult<SdoResponse> SdoResponse::read(std::span<const uint8_t> bytes) {
    // Wraps the bytes in a Reader starting at byte 0.
    Reader reader(bytes);
    return read_options(reader);
}

// ---- Text forms ---------------------------------------------------------------------------

std::string to_string(const DownloadResponse& response) {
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
            // text_form::bytes renders the expedited bytes, which number 4 - n.
            return "DataExpedited(" + text_form::bytes(data.value) + ")";
        }
        std::string operator()(const UploadResponseData::E0S0NotSupported&) const {
            return "E0S0NotSupported";
        }
    };
    // std::visit picks the operator() matching the alternative held.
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
    // Each alternative is named around the text of its payload, for example "Abort(AbortResponse {
    // ... })".
    return std::visit(Text{}, data.value);
}

std::string to_string(const SdoResponse& response) {
    // The command byte is rendered through to_string for Flags, followed by the nested answer
    // text.
    return "SdoResponse { cmd: " + to_string(response.cmd) + ", resp: " + to_string(response.resp) +
           " }";
}

}  // namespace kiv::proto::sdo
