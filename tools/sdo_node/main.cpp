// sdo_node: a simulated CANopen node for tests and demos. An SDO server (expedited and segmented
// transfers of CiA 301, no block transfer) over a small object dictionary, with switches that make
// it misbehave the ways a client has to cope with. It joins an interface through the platform
// layer, so it runs on the simulated network as well as on real SocketCAN or vcan.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/can_network.hpp"
#include "platform/can_socket.hpp"
#include "platform/fd.hpp"
#include "sdo_node/dictionary.hpp"
#include "sdo_node/node.hpp"
#include "sdo_node/options.hpp"
#include "sdo_node/server.hpp"

using namespace kiv::sdo_node;

int main(int argc, char** argv) {
    Options options;
    if (auto status = parse_options(argc, argv, options)) {
        return *status;
    }

    Dictionary dictionary;
    if (options.dict_file) {
        if (auto error = load_dictionary(*options.dict_file, dictionary)) {
            std::fprintf(stderr, "sdo_node: %s\n", error->c_str());
            return kUsageError;
        }
    } else {
        dictionary = default_dictionary(options.node_id);
    }
    for (const std::string& entry : options.entries) {
        if (auto error = parse_entry(entry, dictionary)) {
            return usage_error("--entry \"" + entry + "\": " + *error);
        }
    }

    // Stop signals are taken by the poll loop, so a signal can never cut a frame in half.
    const kiv::platform::Fd stop_fd(signal_descriptor());
    if (!stop_fd) {
        std::perror("sdo_node: signalfd");
        return kFailure;
    }
    auto socket = CanSocket::open(kiv::platform::CanNetwork::from_environment(), options.interface,
                                  CanSocket::Role::ReadWrite);
    if (!socket) {
        std::fprintf(stderr, "sdo_node: cannot join %s: %s\n", options.interface.c_str(),
                     to_string(socket.error()).c_str());
        return kFailure;
    }
    std::printf("sdo_node: node %u ready on %s\n", options.node_id, options.interface.c_str());
    std::fflush(stdout);

    Node node(std::move(options), Server(std::move(dictionary)), std::move(socket).value());
    return node.run(stop_fd.get());
}
