#include "app/dispatcher.hpp"

namespace kestrune {

bool invoke_dispatcher(const AppHandle& app, CommandCall& call)
{
    (void)app;
    (void)call;
    return false;
}

} // namespace kestrune
