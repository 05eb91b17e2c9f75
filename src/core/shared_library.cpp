#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace kestrune {

Result<void*> open_system_library(std::string_view file_name)
{
    if (file_name.empty())
        return fail("no library name given");
    // Without a "/" the dynamic loader searches only the system's library folders (and those the program was
    // built to search); a path would run whatever file lies there.
    if (file_name.find('/') != std::string_view::npos)
        return fail("a library is loaded by its file name only, not by a path");
    const std::string name(file_name);
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        std::string_view why = text ? text : "the library was not found";
        // The loader's text starts with the name the caller already shows.
        if (why.starts_with(name + ": "))
            why.remove_prefix(name.size() + 2);
        return fail(std::string(why));
    }
    return handle;
}

void* find_library_symbol(void* handle, const char* symbol)
{
    return dlsym(handle, symbol);
}

} // namespace kestrune
