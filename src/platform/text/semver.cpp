/*
 * Parses a version text into its parts and orders two parsed versions. parse_semver cuts the text
 * from the back, build metadata first, then pre-release, and reads what is left as three numbers;
 * a fault in any part refuses the whole text. compare_semver goes through the parts from the front
 * and stops at the first difference, handing identifier lists to compare_identifiers, which passes
 * digit runs on to compare_digits.
 */
#include "platform/text/semver.hpp"

#include <algorithm>

namespace quill::platform::text {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for an empty text as well, so number tests for that itself, and identifiers refuses empty
// parts first.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// A decimal number without leading zero that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return {};
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned overflow would wrap silently: after
        // 1844674407370955161 the digit 5 still fits and 6 does not.
        if (value > (UINT64_MAX - digit) / 10) return {};
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // An empty part covers a bare "-" or "+", a leading or trailing dot and two dots in a row.
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return {};
        if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return {};
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

// Digits compare by value; of two spellings of one value, the one with fewer leading zeros ranks
// lower ("1" < "01"), so that only equal texts compare equal.
int compare_digits(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view t) {
        const auto first = t.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : t.substr(first);
    };
    const std::string_view x = strip(a), y = strip(b);
    // Without leading zeros the longer run is the larger number, and runs of equal length order by
    // bytes as by value, so no conversion that could overflow is needed.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = sign(x.compare(y))) return c;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const bool a_numeric = all_digits(a[i]), b_numeric = all_digits(b[i]);
        int c = 0;
        if (a_numeric && b_numeric) {
            c = compare_digits(a[i], b[i]);
        } else if (a_numeric != b_numeric) {
            c = a_numeric ? -1 : 1;
        } else {
            c = sign(a[i].compare(b[i]));
        }
        if (c) return c;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_numbers(std::uint64_t a, std::uint64_t b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The "+" is sought before the "-", since build metadata may hold hyphens: "1.0.0+a-b" has no
    // pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return {};
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const auto minus = text.find('-');
    if (minus != std::string_view::npos) {
        auto pre = identifiers(text.substr(minus + 1), true);
        if (!pre) return {};
        version.pre_release = std::move(*pre);
        text = text.substr(0, minus);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return {};
        auto value = number(text.substr(0, dot));
        if (!value) return {};
        *fields[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    if (int c = compare_numbers(a.patch, b.patch)) return c;
    // Settled before the lists are compared, because compare_identifiers would rank an empty list
    // below a filled one, and 1.0.0 has to rank above 1.0.0-rc.
    if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

}  // namespace quill::platform::text
