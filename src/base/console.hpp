#pragma once
// The link tasks' printed lines. Each is one unbuffered write, so lines from several tasks never
// interleave and appear at once.
#include <string_view>

namespace kiv {

// `line` and a line feed, on standard output.
void print_stdout_line(std::string_view line);
// `text` as it is, on standard error.
void print_stderr(std::string_view text);

}  // namespace kiv
