/*
 * Renders a CoError as one line by visiting its alternative. Each alternative becomes its name,
 * with its content in parentheses where it has any. That content is the platform or frame-reader
 * error text, an attempt count, or quoted text from text_form.
 */
#include "link/error.hpp"

#include "base/text_form.hpp"

namespace kiv {

namespace {

struct Text {
    std::string operator()(const CoError::Io& e) const {
        return "Io(" + platform::to_string(e.error) + ")";
    }
    // Timeout carries no data, so its text is always the same.
    std::string operator()(const CoError::Timeout&) const { return "Timeout(Elapsed(()))"; }
    std::string operator()(const CoError::SdoRetryError& e) const {
        return "SdoRetryError(" + std::to_string(e.attempts) + ")";
    }
    std::string operator()(const CoError::Binrw& e) const {
        return "Binrw(" + proto::to_string(e.error) + ")";
    }
    std::string operator()(const CoError::SdoWrongAnswer& e) const {
        return "SdoWrongAnswer(" + text_form::quoted(e.text) + ")";
    }
    std::string operator()(const CoError::TxPackerTimeout&) const { return "TxPackerTimeout"; }
    std::string operator()(const CoError::SocketCan& e) const {
        return "SocketCan(" + platform::to_string(e.error) + ")";
    }
    std::string operator()(const CoError::FrameError& e) const {
        return "FrameError(" + text_form::quoted(e.text) + ")";
    }
    std::string operator()(const CoError::Close&) const { return "Close"; }
};

}  // namespace

std::string to_string(const CoError& error) {
    // Each alternative needs its own overload in Text for this visit to compile.
    return std::visit(Text{}, error.value);
}

}  // namespace kiv
