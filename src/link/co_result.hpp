#pragma once
// The outcome of a fallible library operation: a value or a CoError.
#include "base/result.hpp"
#include "link/error.hpp"

namespace kiv {

template <class T>
using CoResult = Result<T, CoError>;

}  // namespace kiv
