#pragma once

// How the index file is cut for the threads that read and write it.

#include "knowledge/rag_index.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <thread>

namespace kestrune::index_detail {

// Large files are read and written by a few threads at once: the index is read at start-up, before the window
// serves anything, and written at the end of every indexing run.
inline constexpr std::size_t PARALLEL_MIN_BYTES = 1 << 20;

// Pieces: many more than threads, so that a thread held up by the machine's other work leaves its share to the
// others, and small enough that what the threads hold in flight stays a small part of the index; large enough
// that handing them out costs little.
inline std::size_t piece_bytes_for(std::size_t total_bytes)
{
    return std::clamp<std::size_t>(total_bytes / 128, 32 << 10, 512 << 10);
}

// Start-up waits for the reading, so a large file takes every core the machine has. A small one takes a thread for
// every few MiB only: each helper thread leaves a heap of its own behind, which for a small index is a visible part
// of what stays resident, while the reading it would share is a few milliseconds.
inline constexpr std::size_t READ_BYTES_PER_THREAD = 4 << 20;

inline std::size_t reading_threads(std::size_t file_bytes)
{
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(file_bytes / READ_BYTES_PER_THREAD, 1, cores);
}

// The writing runs while the user works on, so it keeps to a few.
inline std::size_t writing_threads()
{
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hardware, 1, 4);
}

// Reads a file our own writer laid out, cut into pieces between entries, the pieces read side by side by `threads`
// threads straight into the index's storage. Answers nothing when the file is laid out otherwise, cannot be read,
// or a piece does not read whole: the caller then reads it in one pass, which decides.
std::shared_ptr<const RagIndex> read_index_in_pieces(int fd, std::size_t file_bytes, std::size_t threads);

} // namespace kestrune::index_detail
