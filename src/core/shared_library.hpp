#pragma once

#include "core/result.hpp"

#include <bit>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// Some C libraries the program uses are opened when first needed instead of being linked. A linked library,
// and every library it depends on, is loaded, relocated and set up before main() runs: time on the way to the
// window's first frame and memory in a process that may not need it for a long time, if ever.

// Opens a library by its file name for the life of the process (it is never closed: tables of its functions
// stay valid while threads still use them at exit). Only a file name is accepted, which the system's library
// search resolves; a path is refused, so no library from elsewhere is ever run. Fails with the reason only.
Result<void*> open_system_library(std::string_view file_name);

// dlsym, kept out of this header so its users do not see the loader's interface.
void* find_library_symbol(void* handle, const char* symbol);

// Fills `out` with the named function of an opened library; the first name not found is kept in `missing`.
template <class Function> void look_up_function(void* handle, const char* symbol, Function& out, std::string& missing)
{
    void* found = find_library_symbol(handle, symbol);
    if (found)
        out = std::bit_cast<Function>(found);
    else if (missing.empty())
        missing = symbol;
}

// A table of a library's functions (Api), filled on first use. The program is compiled against the library's
// own headers, so each entry has the type of the function it names.
//
// Each file name is opened once, also when many threads ask at the same time (a second asker waits for the
// first, so a library's global set-up never runs twice or beside a user of the library); later calls give the
// same table. A failure is not remembered: the next call tries again. Errors read
// "<library> could not be loaded (<file name>): <why>".
template <class Api> class LibraryOnDemand {
public:
    // Looks every function up in an opened library, noting the first that is missing.
    using Fill = void (*)(void* handle, Api& api, std::string& missing);
    // The library's global set-up, run once after a complete fill; may be null.
    using SetUp = Status (*)(const Api& api);

    LibraryOnDemand(std::string what, std::string file_name, Fill fill, SetUp set_up = nullptr)
        : m_what(std::move(what))
        , m_file_name(std::move(file_name))
        , m_fill(fill)
        , m_set_up(set_up)
    {
    }

    // The table from the current file name.
    Result<const Api*> load() { return load(file_name()); }

    Result<const Api*> load(std::string_view file_name)
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& [name, api] : m_loaded)
            if (name == file_name)
                return api.get();
        const auto error = [&](std::string_view why) {
            return fail(m_what + " could not be loaded (" + std::string(file_name) + "): " + std::string(why));
        };
        auto handle = open_system_library(file_name);
        if (!handle)
            return error(handle.error());
        auto api = std::make_unique<Api>();
        std::string missing;
        m_fill(*handle, *api, missing);
        // Not this library, or one older than the headers the program was built with. The library stays open
        // (closing is never safe once loaded), which costs nothing more on the next try.
        if (!missing.empty())
            return error("it has no function " + missing);
        if (m_set_up) {
            if (auto set_up = m_set_up(*api); !set_up)
                return error(set_up.error());
        }
        m_loaded.emplace_back(std::string(file_name), std::move(api));
        return m_loaded.back().second.get();
    }

    // The file name load() opens: the one given at construction unless a RenamedForTests is alive.
    std::string file_name() const
    {
        const std::lock_guard lock(m_mutex);
        return m_file_name;
    }

    // While one lives, load() opens another file name: tests use it to see what the program says when the
    // library cannot be loaded.
    class RenamedForTests {
    public:
        RenamedForTests(LibraryOnDemand& library, std::string file_name)
            : m_library(library)
        {
            const std::lock_guard lock(library.m_mutex);
            m_previous = std::exchange(library.m_file_name, std::move(file_name));
        }
        ~RenamedForTests()
        {
            const std::lock_guard lock(m_library.m_mutex);
            m_library.m_file_name = std::move(m_previous);
        }
        RenamedForTests(const RenamedForTests&) = delete;
        RenamedForTests& operator=(const RenamedForTests&) = delete;

    private:
        LibraryOnDemand& m_library;
        std::string m_previous;
    };

private:
    const std::string m_what;
    std::string m_file_name;
    const Fill m_fill;
    const SetUp m_set_up;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::unique_ptr<const Api>>> m_loaded;
};

} // namespace kestrune
