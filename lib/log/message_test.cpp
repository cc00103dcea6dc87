/*
 * Checks message and messagef against expected texts: each test first builds a table of cases and
 * then compares every built text with its wanted one.
 */
#include "log/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One built message beside the text it must equal, so a failing case reports both texts.
struct Case {
    std::string built;
    std::string want;
};

TEST(Message, JoinsOperandsWithBlanksOnlyBetweenTwoNonTexts) {
    const std::string text = "str";
    const std::string_view view = "view";
    // The array and the pointer are texts like the string and the view, so the four join with no
    // blank.
    const char array[] = "arr";
    const char* pointer = "ptr";
    // An error counts as a non-text: beside a number or another error it gets a blank, and beside
    // a text it gets none.
    const base::Error error{"boom"};
    const std::vector<Case> cases = {
        {console::message(), ""},
        {console::message("a", "b"), "ab"},
        {console::message(1, 2), "1 2"},
        {console::message("a", 1, 2, "b"), "a1 2b"},
        {console::message(1, "a", 2), "1a2"},
        {console::message(text, view, array, pointer), "strviewarrptr"},
        {console::message("port ", 9393), "port 9393"},
        {console::message(error, 3), "boom 3"},
        {console::message(error, error), "boom boom"},
        {console::message("failed: ", error), "failed: boom"},
        {console::message(-7, std::uint64_t{18446744073709551615u}), "-7 18446744073709551615"},
        {console::message(1.5, 0.1, 2.0), "1.5 0.1 2"},
        {console::message(true, false), "true false"},
        {console::message('x', 1, 'y'), "x1y"},
        {console::message(static_cast<const char*>(nullptr), 1), "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, c.want);
    }
}

TEST(Message, FormatReplacesEachMarkerWithTheNextArgument) {
    // The later cases cover a doubled '%', an unknown '%d', a trailing '%', a marker left without
    // an argument, an argument left over, and an argument that itself reads "%v" and is not
    // expanded again.
    const std::vector<Case> cases = {
        {console::messagef("La variable d'environnement '%v' n'est pas correctement définie.",
                           "PANORAMA_HOST"),
         "La variable d'environnement 'PANORAMA_HOST' n'est pas correctement définie."},
        {console::messagef("%v/%v: %v", "a", 2, base::Error{"bad"}), "a/2: bad"},
        {console::messagef("%v%v", 1, 2), "12"},
        {console::messagef("no markers"), "no markers"},
        {console::messagef("100%% of %v", "x"), "100% of x"},
        {console::messagef("%d stays, %v", "x"), "%d stays, x"},
        {console::messagef("trailing %"), "trailing %"},
        {console::messagef("%v and %v", "one"), "one and %!v(MISSING)"},
        {console::messagef("%v", "one", "two"), "one"},
        {console::messagef("%v", "%v"), "%v"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, c.want);
    }
}

}  // namespace
