// An allocator for containers that are built once, read, and then dropped whole, such as the
// device maps of one scrape.
//
// Every allocation goes into an arena that the container (and every copy of its allocator)
// shares. The arena takes its memory straight from the system in blocks of growing size and
// hands all of it back once every piece has been freed; pieces freed before that are not
// reused. A
// fleet-sized map is built on one of the HTTPS client's threads and dropped on another
// thread: in the general allocator its thousands of entries would stay behind, free but
// interleaved with the client's own live blocks, in the building thread's heap. Here they
// leave as soon as the map does, and building it is a pointer bump per entry.
//
// Copying a container gives the copy an arena of its own; moving one moves the arena along.
// Like the container itself, an arena is used by one thread at a time.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <type_traits>

namespace base {

namespace detail {

// Memory in whole pages from the system, returned to it on deallocation.
class SystemPages final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t /*alignment: pages are enough*/) override {
        void* pages =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return pages;
    }
    void do_deallocate(void* pages, std::size_t bytes, std::size_t) override {
        munmap(pages, bytes);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

inline std::pmr::memory_resource* systemPages() {
    static SystemPages pages;
    return &pages;
}

// Hands out memory by bumping a pointer through blocks from the system, and returns all
// blocks once everything handed out has been given back: a container that was moved from
// may keep the arena but holds no memory of it.
class Arena {
  public:
    void* allocate(std::size_t bytes, std::size_t alignment) {
        void* memory = blocks_.allocate(bytes, alignment);
        live_ += bytes;
        return memory;
    }
    void deallocate(std::size_t bytes) noexcept {
        live_ -= bytes;
        if (live_ == 0) blocks_.release();
    }

  private:
    // The first block is only reserved: pages count once written.
    static constexpr std::size_t kFirstBlock = 64 * 1024;

    std::pmr::monotonic_buffer_resource blocks_{kFirstBlock, systemPages()};
    std::size_t live_ = 0;
};

}  // namespace detail

template <class T>
class ArenaAllocator {
  public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    ArenaAllocator() : arena_(std::make_shared<detail::Arena>()) {}
    // Declared so that a move copies: a container that was moved from keeps a working
    // allocator.
    ArenaAllocator(const ArenaAllocator&) noexcept = default;
    ArenaAllocator& operator=(const ArenaAllocator&) noexcept = default;
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena_) {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T*, std::size_t n) noexcept { arena_->deallocate(n * sizeof(T)); }

    ArenaAllocator select_on_container_copy_construction() const { return {}; }

    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena_ == other.arena_;
    }

  private:
    template <class U>
    friend class ArenaAllocator;

    std::shared_ptr<detail::Arena> arena_;
};

}  // namespace base
