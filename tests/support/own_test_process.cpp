#include "support/own_test_process.hpp"

#include <spawn.h>

extern char** environ;

namespace kestrune {

pid_t start_own_test(
    const std::string& program_name, const std::string& test_name, const std::vector<std::string>& extra_env)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = { program_name, "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests" };
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

}
