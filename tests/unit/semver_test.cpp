/*
 * Exercises parse_semver, which turns a text into version parts or nothing, and compare_semver,
 * whose sign ranks two parsed versions. Accepted texts are checked part by part, refused ones only
 * for giving no result. The ordering test parses both sides first and compares them in both
 * directions, so a comparison that is right one way round only still fails.
 */
#include "platform/text/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::platform::text {
namespace {

TEST(SemVer, ReadsTheGrammarsParts) {
    auto plain = parse_semver("0.7.19");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->major, 0u);
    EXPECT_EQ(plain->minor, 7u);
    EXPECT_EQ(plain->patch, 19u);
    EXPECT_TRUE(plain->pre_release.empty());
    EXPECT_TRUE(plain->build.empty());

    auto full = parse_semver("1.0.0-rc.1+build.007-x");
    ASSERT_TRUE(full);
    // Dots split identifiers, hyphens do not: "build.007-x" gives "build" and "007-x". They stay
    // texts, so the leading zeros in the build survive.
    EXPECT_EQ(full->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(full->build, (std::vector<std::string>{"build", "007-x"}));

    // The largest unsigned 64-bit value must come through whole; one more, 18446744073709551616,
    // is among the refused texts below and must not wrap to 0.
    auto big = parse_semver("18446744073709551615.0.0");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->major, 18446744073709551615u);
    // A hyphen inside the build metadata is not a pre-release.
    auto hyphen = parse_semver("1.2.3+a-b");
    ASSERT_TRUE(hyphen);
    EXPECT_TRUE(hyphen->pre_release.empty());
    // The first hyphen opens the pre-release and the second is its whole content.
    EXPECT_TRUE(parse_semver("1.2.3--"));  // "-" is an identifier character
}

TEST(SemVer, RefusesEverythingElse) {
    // Leading zeros are refused in the three numbers and in a numeric pre-release identifier such
    // as "01", though build metadata may have them.
    for (const char* bad : {"",          "v0.7.19",    "0.7",
                            "0.7.19.1",  "00.7.19",    "0.07.19",
                            "0.7.019",   " 0.7.19",    "0.7.19 ",
                            "0.7.19-",   "0.7.19+",    "0.7.19-rc..1",
                            "0.7.19-01", "0.7.19+a+b", "0.7.19-rc_1",
                            "0.7.-1",    "0..19",      "18446744073709551616.0.0",
                            "1.2.3-ä",   "1.2.3+"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Each row: the first ranks below the second.
TEST(SemVer, OrdersByNumbersPreReleaseAndBuildMetadata) {
    const std::vector<std::pair<std::string, std::string>> below{
        {"0.7.18", "0.7.19"},
        {"0.7.19", "0.8.0"},
        {"0.9.99", "1.0.0"},
        {"0.7.9", "0.7.10"},  // numbers, not texts
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1+zzz", "1.0.0"},  // a pre-release stays below, whatever its build
        {"0.7.19", "0.7.19+2"},       // build metadata ranks above none
        {"0.7.19+2", "0.7.19+10"},
        {"0.7.19+2", "0.7.19+2.1"},
        {"0.7.19+9", "0.7.19+a"},
        {"0.7.19+1", "0.7.19+01"},  // equal value, different spelling: a fixed order
        {"0.7.19+2", "0.7.20"},
    };
    for (const auto& [low, high] : below) {
        auto a = parse_semver(low), b = parse_semver(high);
        // Both must have parsed before they are dereferenced below.
        ASSERT_TRUE(a && b) << low << " " << high;
        EXPECT_LT(compare_semver(*a, *b), 0) << low << " < " << high;
        EXPECT_GT(compare_semver(*b, *a), 0) << high << " > " << low;
    }
    for (const char* same : {"0.7.19", "1.0.0-rc.1", "0.7.19+build.5"}) {
        auto v = parse_semver(same);
        // Comparing a version with itself must give exactly 0, with a pre-release or build
        // metadata present too.
        EXPECT_EQ(compare_semver(*v, *v), 0) << same;
    }
}

}  // namespace
}  // namespace quill::platform::text
