// The node's SDO server: expedited and segmented transfers over a dictionary, one request frame
// in, at most one answer frame out. It keeps the state of the transfer under way and nothing
// else: no socket, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "sdo_node/dictionary.hpp"

namespace kiv::sdo_node {

// The eight data bytes of an SDO request or answer.
using Frame = std::array<std::uint8_t, 8>;

namespace abort_code {
constexpr std::uint32_t kToggleBitNotAlternated = 0x05030000;
constexpr std::uint32_t kCommandSpecifierInvalid = 0x05040001;
constexpr std::uint32_t kReadOnly = 0x06010002;
constexpr std::uint32_t kObjectDoesNotExist = 0x06020000;
constexpr std::uint32_t kLengthDoesNotMatch = 0x06070010;
constexpr std::uint32_t kSubIndexDoesNotExist = 0x06090011;
}  // namespace abort_code

class Server {
  public:
    explicit Server(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

    // The answer to one request; none for a client's abort.
    std::optional<Frame> serve(const Frame& request);

  private:
    enum class Mode { Idle, Uploading, Downloading };

    Frame abort(std::uint32_t code, std::uint16_t index, std::uint8_t subindex);

    // The entry, or the abort that says why there is none.
    std::variant<Entry*, Frame> find(std::uint16_t index, std::uint8_t subindex);

    // The abort for a segment request outside a transfer of the kind `expected`, or with the
    // toggle bit not alternated; none when the segment can be served.
    std::optional<Frame> refuse_segment(bool toggle, Mode expected);

    // A new initiate request always starts afresh: a client that failed halfway never says so.
    Frame initiate_upload(const Frame& request);
    Frame upload_segment(const Frame& request);
    Frame initiate_download(const Frame& request);
    Frame download_segment(const Frame& request);

    Dictionary dictionary_;
    Mode mode_ = Mode::Idle;
    std::uint16_t index_ = 0;
    std::uint8_t subindex_ = 0;
    std::vector<std::uint8_t> pending_;  // the value being uploaded or the bytes downloaded
    std::size_t offset_ = 0;
    std::optional<std::uint32_t> announced_;
    bool toggle_ = false;
};

}  // namespace kiv::sdo_node
