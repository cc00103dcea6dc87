// An allocator for containers that are built once, read, and then dropped whole: the bulk
// data of one scrape (the device maps, the samples, the label sets).
//
// Every allocation goes into an arena that the container (and every copy of its allocator)
// shares: a pointer bump, nothing reused until every piece has been freed, and then all
// blocks at once go back to a process-wide store of pages. The store keeps blocks for the
// next arena up to a bound, so scrapes in a row reuse the same pages whichever thread serves
// them. In the general allocator, a scrape's many thousands of small blocks would stay behind
// in the heap of each thread that served one, interleaved with that thread's live blocks,
// and a process with several such threads would keep several scrapes' worth of memory.
//
// Copying a container gives the copy an arena of its own; moving one moves the arena along.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace base {

namespace detail {

// Memory in whole pages from the system. A returned block is kept for the next request of
// the same size, as long as the blocks kept stay below a bound; the others go back to the
// system. Scrapes of one fleet ask for the same sizes every time, so a scrape in a row with
// others reuses their pages instead of faulting in fresh ones.
class SystemPages final : public std::pmr::memory_resource {
  public:
    static constexpr std::size_t kKeptBytes = 16 * 1024 * 1024;

  private:
    void* do_allocate(std::size_t bytes, std::size_t /*alignment: pages are enough*/) override {
        {
            std::lock_guard lock(mutex_);
            // The block returned last first: its pages are the likeliest to be warm.
            const auto found = std::find_if(kept_.rbegin(), kept_.rend(), [&](const Block& block) {
                return block.bytes == bytes;
            });
            if (found != kept_.rend()) {
                void* pages = found->pages;
                keptBytes_ -= bytes;
                kept_.erase(std::next(found).base());
                return pages;
            }
        }
        void* pages =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return pages;
    }

    void do_deallocate(void* pages, std::size_t bytes, std::size_t) override {
        {
            std::lock_guard lock(mutex_);
            if (keptBytes_ + bytes <= kKeptBytes) {
                kept_.push_back({pages, bytes});
                keptBytes_ += bytes;
                return;
            }
        }
        munmap(pages, bytes);
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    struct Block {
        void* pages;
        std::size_t bytes;
    };
    std::mutex mutex_;
    std::vector<Block> kept_;
    std::size_t keptBytes_ = 0;
};

// Never destroyed: an arena may still give its blocks back while the process exits.
inline std::pmr::memory_resource* systemPages() {
    static SystemPages* const pages = new SystemPages;
    return pages;
}

// Hands out memory by bumping a pointer through blocks from the system, and returns all
// blocks once everything handed out has been given back. Containers that were moved from
// keep sharing the arena and may still hold a little of it (an empty deque keeps its map);
// they may live on other threads than the container they were moved to, hence the lock.
class Arena final : public std::pmr::memory_resource {
  private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        std::lock_guard lock(mutex_);
        void* memory = blocks_.allocate(bytes, alignment);
        live_ += bytes;
        return memory;
    }
    void do_deallocate(void*, std::size_t bytes, std::size_t) override {
        std::lock_guard lock(mutex_);
        live_ -= bytes;
        if (live_ == 0) blocks_.release();
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    // Blocks start at this size and grow by half each time.
    static constexpr std::size_t kFirstBlock = 64 * 1024;

    std::mutex mutex_;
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
    void deallocate(T* memory, std::size_t n) noexcept {
        arena_->deallocate(memory, n * sizeof(T), alignof(T));
    }

    // The arena as a memory resource, for std::pmr containers inside the container: it
    // stays valid while this allocator or a copy of it lives.
    std::pmr::memory_resource* resource() const noexcept { return arena_.get(); }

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
