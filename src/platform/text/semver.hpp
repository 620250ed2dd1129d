// Version texts by the Semantic Versioning 2.0.0 grammar, and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform::text {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    std::vector<std::string> build;        // the dot-separated identifiers after "+"
};

// MAJOR.MINOR.PATCH as decimal numbers without leading zeros (each fitting 64 bits), then an
// optional "-" and pre-release, then an optional "+" and build metadata; identifiers are non-empty
// runs of [0-9A-Za-z-], and numeric pre-release identifiers have no leading zero. Nothing else:
// no "v", no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive. The three numbers in turn; then a version without pre-release ranks
// above the same one with it, pre-release identifiers comparing by the semver rules; then, unlike
// the semver precedence, build metadata counts: none ranks below some, and the identifiers compare
// by the same rules (numbers numerically, below text; text by bytes; a shorter list first); of two
// numeric identifiers of equal value, the one with fewer leading zeros ranks lower.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quill::platform::text
