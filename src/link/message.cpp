/*
 * Renders a received frame as debug text; all eight data bytes are shown, whatever len says.
 */
#include "link/message.hpp"

#include "base/text_form.hpp"

namespace kiv {

std::string to_string(const RxMessage& message) {
    return "RxMessage { cob_id: " + std::to_string(message.cob_id) +
           ", data: " + text_form::bytes(message.data) + ", len: " + std::to_string(message.len) +
           " }";
}

}  // namespace kiv
