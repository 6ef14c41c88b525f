// The command line of sdo_node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::sdo_node {

// Exit statuses: the node failed while running; the command line or the dictionary is wrong.
inline constexpr int kFailure = 1;
inline constexpr int kUsageError = 2;

struct RawAnswer {
    std::optional<std::uint64_t> request;  // 1-based; none: every request
    std::vector<std::uint8_t> bytes;
};

struct Options {
    std::string interface;
    unsigned node_id = 0;
    std::optional<std::string> dict_file;
    std::vector<std::string> entries;
    bool silent = false;
    std::chrono::nanoseconds delay{0};
    std::vector<RawAnswer> raw;
    bool twice = false;
    bool verbose = false;
};

// Says what is wrong on stderr, with a pointer to --help; kUsageError.
int usage_error(const std::string& message);

// Fills `options`; an exit status when the program should end at once.
std::optional<int> parse_options(int argc, char** argv, Options& options);

}  // namespace kiv::sdo_node
