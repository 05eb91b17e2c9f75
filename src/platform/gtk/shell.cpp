#include "platform/shell.hpp"

#include <cstdio>

namespace kestrune {

int run_shell(ShellOptions options)
{
    (void)options;
    std::fputs("error while running the application: the window shell is not built yet\n", stderr);
    return 101;
}

} // namespace kestrune
