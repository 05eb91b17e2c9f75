/*
 * Hands control to kestrune::run() and exits with status 0 once it returns.
 */
#include "app/run.hpp"

int main()
{
    kestrune::run();
}
