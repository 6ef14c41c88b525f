/*
 * Checks that an OsError renders as the C library's message for its number, followed by that
 * number in parentheses.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

namespace kiv::platform {

TEST(OsError, TextNamesTheErrorAndItsNumber) {
    EXPECT_EQ(to_string(OsError{1}), "Operation not permitted (os error 1)");
    EXPECT_EQ(to_string(OsError{19}), "No such device (os error 19)");
}

}  // namespace kiv::platform
