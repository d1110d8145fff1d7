// Helpers shared by the node model's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/ErrTrap.h"

namespace kelt::testing {

// The program error that `body` raises (a failure is recorded when it raises none).
template <class Body>
ProgramError Raised(Body&& body) {
    try {
        body();
    } catch (const ProgramError& error) {
        return error;
    }
    ADD_FAILURE() << "no error was raised";
    return ProgramError(0, "", "");
}

}  // namespace kelt::testing
