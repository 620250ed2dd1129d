/*
 * Checks Result and QUILL_TRY through small helpers that fail on chosen inputs. The helpers call
 * one another through the macro, so a failure in an inner one has to leave the outer one with its
 * text unchanged, even where the two return different value types. The tests then read the outcome
 * by truth value, dereference, error() and value_or.
 */
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quill {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("Keine Ziffer.");
    return c - '0';
}

// An empty string fails on its terminator and returns before text[1] is read. Characters after the
// second are ignored.
Result<int> sum_of_two(const char* text) {
    int a = QUILL_TRY(parse_digit(text[0]));
    int b = QUILL_TRY(parse_digit(text[1]));
    return a + b;
}

Result<void> check_even(int n) {
    if (n % 2 != 0) return fail("Ungerade.");
    return {};
}

Result<std::string> describe(int n) {
    QUILL_TRY(check_even(n));
    return std::string("gerade");
}

Result<std::unique_ptr<int>> boxed(int n) { return std::make_unique<int>(n); }

Result<int> unbox(int n) {
    auto p = QUILL_TRY(boxed(n));
    return *p + 1;
}

TEST(Result, TryPassesValuesAndFirstFailure) {
    ASSERT_TRUE(sum_of_two("34"));
    EXPECT_EQ(*sum_of_two("34"), 7);
    auto bad = sum_of_two("3x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Keine Ziffer.");
}

TEST(Result, VoidResultsAndMoveOnlyValues) {
    EXPECT_EQ(*describe(4), "gerade");
    EXPECT_EQ(describe(3).error(), "Ungerade.");
    EXPECT_EQ(*unbox(41), 42);
}

TEST(Result, ValueOrFallsBackOnlyOnFailure) {
    EXPECT_EQ(parse_digit('7').value_or(-1), 7);
    EXPECT_EQ(parse_digit('x').value_or(-1), -1);
}

}  // namespace
}  // namespace quill
