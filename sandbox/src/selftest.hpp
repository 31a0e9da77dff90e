// The sandbox self-test: gathers targets, applies the sandbox, tries twelve forbidden operations.
#pragma once
#include "startup.hpp"

namespace tandril {

// Prints one JSON line per attempt and returns the exit status (0, or 2 without a sandbox).
int run_self_test(const mode::SelfTest& options);

}  // namespace tandril
