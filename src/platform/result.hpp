#pragma once
// The outcome of a platform call: a value or the operating system's error. The layers above only
// ask "did it work", take the value or look at the errno.
#include "base/result.hpp"
#include "platform/os_error.hpp"

namespace kiv::platform {

template <class T>
using Result = kiv::Result<T, OsError>;

}  // namespace kiv::platform
