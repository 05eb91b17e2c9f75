#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace kestrune {

// A growable array of plain values in an anonymous memory mapping of its own. Growing moves the pages with
// mremap() instead of copying them, so an index of hundreds of megabytes never exists twice in memory while it
// is loaded, and capacity reserved ahead costs no memory until it is written. New elements read as zero.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool THREAD_SANITIZER = true;
#else
inline constexpr bool THREAD_SANITIZER = false;
#endif
#else
inline constexpr bool THREAD_SANITIZER = false;
#endif

template <class T> class MappedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    MappedArray() = default;
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;
    MappedArray(MappedArray&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
        , m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    MappedArray& operator=(MappedArray&& other) noexcept
    {
        if (this != &other) {
            release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }
    ~MappedArray() { release(); }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }

    // Bytes of memory the elements occupy (what the array costs once every page has been written).
    std::size_t used_bytes() const { return m_size * sizeof(T); }

    // Makes room for at least `count` elements without moving them later.
    void reserve(std::size_t count)
    {
        if (count > m_capacity)
            remap(count);
    }

    // Adds `count` zero elements and returns a pointer to the first of them.
    T* grow(std::size_t count)
    {
        if (m_size + count > m_capacity)
            remap(std::max(m_size + count, m_capacity + m_capacity / 2 + 1024));
        T* first = m_data + m_size;
        m_size += count;
        return first;
    }

    void append(const T* values, std::size_t count)
    {
        if (count == 0)
            return;
        std::memcpy(grow(count), values, count * sizeof(T));
    }

    void push_back(const T& value) { *grow(1) = value; }

    // Asks for the reserved capacity to be backed by huge pages where it can be: an array written once from
    // end to end, as a loaded index is, then takes one page fault per huge page instead of one per page.
    void prefer_huge_pages()
    {
        if (m_data != nullptr)
            (void)::madvise(m_data, page_round(m_capacity * sizeof(T)), MADV_HUGEPAGE);
    }

    // Gives back the address space beyond the last element.
    void shrink_to_fit()
    {
        if (m_size == 0) {
            release();
            return;
        }
        if (page_round(m_size * sizeof(T)) < page_round(m_capacity * sizeof(T)))
            remap(m_size);
    }

private:
    static std::size_t page_round(std::size_t bytes)
    {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }

    void remap(std::size_t count)
    {
        const std::size_t new_bytes = page_round(count * sizeof(T));
        void* p = nullptr;
        if (m_data == nullptr) {
            p = ::mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        } else if constexpr (THREAD_SANITIZER) {
            // The thread sanitizer does not follow mremap(): pages it moves would keep the access history of
            // whichever thread last owned those addresses, and a later owner's writes would read as a race.
            // Under it the pages are copied into a fresh mapping, which it does follow.
            p = ::mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                std::memcpy(p, m_data, m_size * sizeof(T));
                ::munmap(m_data, page_round(m_capacity * sizeof(T)));
            }
        } else {
            p = ::mremap(m_data, page_round(m_capacity * sizeof(T)), new_bytes, MREMAP_MAYMOVE);
        }
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<T*>(p);
        m_capacity = new_bytes / sizeof(T);
    }

    void release()
    {
        if (m_data != nullptr)
            ::munmap(m_data, page_round(m_capacity * sizeof(T)));
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
    }

    T* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace kestrune
