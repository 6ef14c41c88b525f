#pragma once
// CoError, the library's one error type. Timeout, SdoRetryError, Binrw, SdoWrongAnswer and
// TxPackerTimeout reach the user through their text form; the others end a link task's socket
// cycle and are discarded.
#include <cstdint>
#include <string>
#include <variant>

#include "base/byte_reader.hpp"
#include "platform/os_error.hpp"

namespace kiv {

struct CoError {
    // The operating system's I/O error: a CAN socket could not be opened or written.
    struct Io {
        platform::OsError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    // No message within one receive's time limit; the timer's elapsed marker carries nothing.
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // An SDO attempt's deadline passed without the answer; carries the client's attempt count.
    struct SdoRetryError {
        uint32_t attempts = 0;
        friend bool operator==(const SdoRetryError&, const SdoRetryError&) = default;
    };
    // An answer's bytes did not read as an SDO response.
    struct Binrw {
        proto::ParseError error;
        friend bool operator==(const Binrw&, const Binrw&) = default;
    };
    // An SDO transfer got an answer of the wrong kind.
    struct SdoWrongAnswer {
        std::string text;
        friend bool operator==(const SdoWrongAnswer&, const SdoWrongAnswer&) = default;
    };
    // A packet could not be queued (queue full until the time ran out, or closed), or a Ctrl-C
    // ended an SDO attempt.
    struct TxPackerTimeout {
        friend bool operator==(const TxPackerTimeout&, const TxPackerTimeout&) = default;
    };
    // Reading the CAN socket failed.
    struct SocketCan {
        platform::OsError error;
        friend bool operator==(const SocketCan&, const SocketCan&) = default;
    };
    // A packet does not fit a classic CAN frame.
    struct FrameError {
        std::string text;
        friend bool operator==(const FrameError&, const FrameError&) = default;
    };
    // A reconnect notice or a Ctrl-C ended a socket cycle.
    struct Close {
        friend bool operator==(const Close&, const Close&) = default;
    };

    using Variant = std::variant<Io, Timeout, SdoRetryError, Binrw, SdoWrongAnswer, TxPackerTimeout,
                                 SocketCan, FrameError, Close>;
    Variant value;

    static CoError io(platform::OsError error) { return {Io{error}}; }
    static CoError timeout() { return {Timeout{}}; }
    static CoError sdo_retry_error(uint32_t attempts) { return {SdoRetryError{attempts}}; }
    static CoError binrw(proto::ParseError error) { return {Binrw{std::move(error)}}; }
    static CoError sdo_wrong_answer(std::string text) { return {SdoWrongAnswer{std::move(text)}}; }
    static CoError tx_packer_timeout() { return {TxPackerTimeout{}}; }
    static CoError socket_can(platform::OsError error) { return {SocketCan{error}}; }
    static CoError frame_error(std::string text) { return {FrameError{std::move(text)}}; }
    static CoError close() { return {Close{}}; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const CoError&, const CoError&) = default;
};

// The one-line debug text the user sees, e.g. "Timeout(Elapsed(()))", "SdoRetryError(3)",
// "SdoWrongAnswer(\"...\")" (text escaped), "TxPackerTimeout", "Binrw(<parse error>)".
std::string to_string(const CoError& error);

}  // namespace kiv
