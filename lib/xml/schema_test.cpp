/*
 * Checks that Fields rejects misdeclared element paths with std::logic_error: an empty path, the
 * same path twice, elements below a field, a field where children are declared, and a path through
 * a list element. Sibling fields under one parent are accepted.
 */
#include "xml/schema.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Item {
    std::string name;
};

struct Record {
    std::string a;
    std::string b;
    std::vector<Item> items;
};

TEST(Schema, MisdeclaredPathsAreProgrammingErrors) {
    using Fields = xml::Fields<Record>;
    EXPECT_THROW(Fields().field({}, &Record::a), std::logic_error);
    EXPECT_THROW(Fields().field({"x", "a"}, &Record::a).field({"x", "a"}, &Record::b),
                 std::logic_error);
    EXPECT_THROW(Fields().field({"x"}, &Record::a).field({"x", "y"}, &Record::b), std::logic_error);
    // The second declaration reaches a node that already has children, so requireUndeclared
    // throws.
    EXPECT_THROW(Fields().field({"x", "y"}, &Record::a).field({"x"}, &Record::b), std::logic_error);
    EXPECT_THROW(Fields()
                     .list({"entry"}, &Record::items, xml::Fields<Item>())
                     .field({"entry", "name"}, &Record::a),
                 std::logic_error);
    EXPECT_NO_THROW(Fields().field({"x", "a"}, &Record::a).field({"x", "b"}, &Record::b));
}

}  // namespace
