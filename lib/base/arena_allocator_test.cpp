/*
 * Checks, through an unordered_map and a vector that allocate from base::ArenaAllocator, three
 * things: memory freed by the last container goes to the next one, blocks beyond what the arena
 * keeps are unmapped, and copies get an arena of their own while moves carry theirs along.
 */
#include "base/arena_allocator.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Map =
    std::unordered_map<std::string, std::string, std::hash<std::string>, std::equal_to<std::string>,
                       base::ArenaAllocator<std::pair<const std::string, std::string>>>;

// Keys run from "0" to "entries - 1", each with the value "value <key>", so with 20000 entries the
// lookup of "19999" below exists.
Map filled(int entries) {
    Map map;
    for (int i = 0; i < entries; ++i) map.emplace(std::to_string(i), "value " + std::to_string(i));
    return map;
}

// Whether the page holding `address` is still mapped into the process.
bool mapped(const void* address) {
    // Rounds the address down to its page start: with 4096-byte pages, 0x12345 becomes 0x12000.
    const auto page = reinterpret_cast<std::uintptr_t>(address) &
                      ~static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
    // msync fails with ENOMEM for unmapped memory, so any other outcome, success or another error,
    // counts as mapped.
    return msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(ArenaAllocator, TheNextContainerReusesTheMemoryOnceTheLastOneIsGone) {
    Map source = filled(20000);
    const void* first = &*source.find("0");

    // `source` keeps sharing the arena once moved from, but holds none of its memory.
    auto moved = std::make_unique<Map>(std::move(source));
    EXPECT_EQ(&*moved->find("0"), first);
    moved.reset();

    const Map next = filled(20000);
    // The same address as before: the second fill received the node that the first map's
    // destruction freed.
    EXPECT_EQ(&*next.find("0"), first);
    EXPECT_EQ(next.at("19999"), "value 19999");

    // The moved-from map still works, in memory of its own.
    source.emplace("again", "works");
    EXPECT_EQ(source.at("again"), "works");
}

TEST(ArenaAllocator, MemoryBeyondWhatIsKeptGoesBackToTheSystem) {
    using Bytes = std::vector<char, base::ArenaAllocator<char>>;
    auto big = std::make_unique<Bytes>(2 * base::detail::SystemPages::kKeptBytes, 'x');
    const char* last = &big->back();
    ASSERT_TRUE(mapped(last));
    big.reset();
    EXPECT_FALSE(mapped(last));
}

TEST(ArenaAllocator, CopiesAndAssignmentsKeepTheirEntries) {
    Map original = filled(1000);
    Map copy = original;  // an arena of its own
    EXPECT_NE(copy.get_allocator(), original.get_allocator());
    original.clear();
    original.rehash(0);
    EXPECT_EQ(copy.size(), 1000u);
    EXPECT_EQ(copy.at("999"), "value 999");

    Map assigned;
    assigned = copy;
    Map taken;
    taken = std::move(copy);  // takes the arena along
    EXPECT_EQ(taken.get_allocator(), copy.get_allocator());
    copy = Map();
    EXPECT_EQ(assigned.at("0"), "value 0");
    EXPECT_EQ(taken.at("0"), "value 0");
    EXPECT_EQ(taken.size(), 1000u);
}

}  // namespace
