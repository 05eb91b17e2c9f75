/*
 * Launches child processes with posix_spawnp, either with a ready-made environment or as a second
 * run of the current executable with the parent's environment plus additions. Nothing here waits
 * for the child, so reaping it falls to the caller.
 */
#include "support/own_test_process.hpp"

#include <spawn.h>

extern char** environ;

namespace kestrune {

pid_t spawn_with_environment(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    // The pointers borrow the characters held by args and env, which outlive the call.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

pid_t start_own_test(
    const std::string& program_name, const std::string& test_name, const std::vector<std::string>& extra_env)
{
    std::vector<std::string> env = current_environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // /proc/self/exe names the running binary wherever it was started from, whatever program_name
    // says.
    return spawn_with_environment(
        "/proc/self/exe", { program_name, "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests" }, env);
}

}
