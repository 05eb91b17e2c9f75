#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune {

// Starts `program` (looked up on PATH unless it holds a "/") with the arguments `args` (the first is the
// program's own name) and exactly the environment `env` ("NAME=value" entries), without waiting for it. The
// child's pid, or -1 when it could not be started.
pid_t spawn_with_environment(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);

// The current environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Starts this test program again to run one (usually disabled) test in a process of its own, with the current
// environment plus `extra_env` ("NAME=value" entries). Tests use it for what must not share their process: a
// save loop to kill at a random moment, a step whose outcome the process remembers. The child's pid, or -1
// when it could not be started.
pid_t start_own_test(
    const std::string& program_name, const std::string& test_name, const std::vector<std::string>& extra_env);

}
