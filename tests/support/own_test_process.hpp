#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune {

// Starts this test program again to run one (usually disabled) test in a process of its own, with the current
// environment plus `extra_env` ("NAME=value" entries). Tests use it for what must not share their process: a
// save loop to kill at a random moment, a step whose outcome the process remembers. The child's pid, or -1
// when it could not be started.
pid_t start_own_test(
    const std::string& program_name, const std::string& test_name, const std::vector<std::string>& extra_env);

}
