#pragma once

// How the index file is cut for the threads that read and write it.

#include <algorithm>
#include <cstddef>
#include <thread>

namespace kestrune::index_detail {

// Large files are read and written by a few threads at once: the index is read at start-up, before the window
// serves anything, and written at the end of every indexing run.
inline constexpr std::size_t PARALLEL_MIN_BYTES = 1 << 20;

// Pieces small enough that the text and entries in flight stay a small part of the index (a few percent),
// large enough that handing them out costs little.
inline std::size_t piece_bytes_for(std::size_t total_bytes)
{
    return std::clamp<std::size_t>(total_bytes / 128, 32 << 10, 512 << 10);
}

inline std::size_t thread_count()
{
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hardware, 1, 4);
}

} // namespace kestrune::index_detail
