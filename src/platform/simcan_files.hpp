#pragma once
// The simulated CAN network's file and lock rules, which its link control and its sockets share:
// an interface NAME is the directory <dir>/NAME, a missing directory or file means the interface
// does not exist, and every read-modify-write holds a flock that is never waited for longer than
// kLinkAnswerTimeLimit.
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kiv::platform::simcan {

// <dir>/NAME, and its `link` file.
std::string interface_dir(const std::string& dir, const std::string& name);
std::string link_path(const std::string& dir, const std::string& name);

// Missing directories and files both mean the interface does not exist: ENOENT and ENOTDIR
// become ENODEV, other errors stay.
OsError absent_as_no_device(OsError error);

// Everything from the descriptor's position to the end.
Result<std::string> read_all(int fd);
Result<std::string> read_file(const std::string& path);
// All of `data`, across short writes and EINTR.
Result<void> write_all(int fd, std::string_view data);

// Takes flock on `path` (created when missing) until the returned descriptor goes. A holder
// that never lets go must not hang the caller: after kLinkAnswerTimeLimit, ETIMEDOUT.
Result<Fd> lock_file(const std::string& path);
// The interface's `lock` file; ENODEV when the interface is absent.
Result<Fd> lock_interface(const std::string& dir, const std::string& name);

}  // namespace kiv::platform::simcan
