/*
 * Turns URL text into a Url of separate parts and writes such a Url back as text. parse_url runs a
 * state machine over the cleaned input and fills the Url as it goes, taking missing parts from the
 * base when the text is a relative reference. The authority is gathered raw first, then read again
 * as host and port, and parse_host brings the host to a normal form: an IPv4 or IPv6 address, an
 * ASCII domain or an opaque text. host_address_bytes relies on that form when it parses the stored
 * host again. A failure in parsing yields nullopt, not a partly filled Url.
 */
#include "platform/text/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>

namespace quill::platform::text {
namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// The percent-encode sets, tested per byte (bytes above 0x7E are always encoded).
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The sets nest in part: userinfo contains path, and path contains query, while fragment stands
// apart and leaves "#" alone. "%" is in none of them, so escapes already present in the input pass
// through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// A "%" without two hex digits after it is copied as it stands, so malformed escapes are no error:
// "%41%4" gives "A%4". The result may hold control bytes and NUL, which is why parse_host looks
// for forbidden bytes after this step.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) &&
            is_ascii_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool is_special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

bool forbidden_host(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// Refuses "%" on top of the host set: a domain has been percent-decoded by now, so a "%" that is
// left is not the start of an escape. Opaque hosts keep their escapes and are held to
// forbidden_host alone.
bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------------------------
// Hosts

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // The prefix picks the base: "0x" hexadecimal, a leading "0" octal, else decimal, so "0x10" is
    // 16, "010" is 8 and "10" is 10. A lone "0" is too short for either prefix and stays decimal.
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Reached for a bare "0x", which counts as zero.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_ascii_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = value * radix + d;
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // stays too large
    }
    return value;
}

// Gives one part more than there are separators, so the result is never empty and callers may use
// back() at once. The views point into s and are valid no longer than its bytes.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Decides between domain and IPv4 by the last label alone, one trailing dot aside. Once it says
// yes, a failing parse_ipv4 refuses the host; there is no way back to a domain, so "a.1" is an
// error and not a name.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1;
    // With k parts the last must stay below 256^(5 - k): 256^4 for a single part, 256 for the
    // fourth of four. This also keeps the sum below within 32 bits.
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t factor = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
        ipv4 += numbers[i] * factor;
    }
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Takes the text without its brackets. piece is the index of the next 16-bit group, and compress
// the index just after the "::", or -1 while none was seen. The "::" takes up one group itself,
// which stays zero.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        // At most four hex digits make a group; a fifth is left at p and refused below as an
        // unexpected byte.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal part of an IPv4 tail, so
            // they are read again from their start.
            p -= length;
            // The tail fills two groups, so it can begin at index 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // The groups read after the "::" trade places with the zeros at the end. For "1::2" the 2
        // sits at index 2 with compress 2 and piece 3, so one swap brings it to index 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The group before has already written its own ":", so one more completes the "::"; at
            // index 0 there is none before and both are written. 1:0:0:0:0:0:0:2 comes out as
            // "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        std::uint16_t v = a[i];
        do {
            piece.insert(piece.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ":";
    }
    return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // A plain ASCII name without punycode labels only needs lower-casing, so ICU is left out. A
    // name with an "xn--" label goes to ICU even if it is ASCII, because the encoded label must
    // itself be checked.
    bool plain = true;
    for (unsigned char c : domain) plain = plain && c < 0x80;
    if (plain) {
        std::string lowered;
        for (char c : domain) lowered.push_back(lower(c));
        bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
        if (!punycode) {
            if (lowered.empty()) return std::nullopt;
            return lowered;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU takes lengths as int32_t; the bound keeps the size * 4 + 64 below within that type too.
    // idna is closed by hand on this path, since nothing owns it.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 8)) {
        uidna_close(idna);
        return std::nullopt;
    }
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        // Punycode can outgrow the first guess; ICU tells the length it needs.
        status = U_ZERO_ERROR;
        // ICU functions do nothing when entered with a failed status, hence the reset before the
        // second call; the error bits are cleared so that only those of that call count.
        info = UIDNA_INFO_INITIALIZER;
        out.assign(static_cast<std::size_t>(length), '\0');
        length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the URL rules.
    const uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Faults in the name itself are reported in info.errors and not in status, so both are tested.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

// kind may be null; it is written only when parsing succeeds. special chooses between a domain,
// which is decoded and mapped by IDNA, and an opaque host, whose bytes are kept or
// percent-encoded. A bracketed IPv6 address is accepted for both.
std::optional<std::string> parse_host(std::string_view input, bool special, Url::HostKind* kind) {
    Url::HostKind dummy;
    Url::HostKind& k = kind ? *kind : dummy;
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        k = Url::HostKind::ipv6;
        return serialize_ipv6(*v6);
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host(c)) return std::nullopt;
        std::string out;
        for (unsigned char c : input) percent_encode(out, c, EncodeSet::c0);
        k = out.empty() ? Url::HostKind::empty : Url::HostKind::opaque;
        return out;
    }
    // The order counts: decoding comes first so that IDNA sees the real characters, and forbidden
    // bytes are looked for in the result, where a decoded "%2F" shows up as "/". "EX%41mple"
    // becomes "example".
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        k = Url::HostKind::ipv4;
        return serialize_ipv4(*v4);
    }
    k = Url::HostKind::domain;
    return ascii;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const {
    return is_special_scheme(scheme);
}

// Each segment brings its own "/" in front, so {"a", ""} gives "/a/" and an empty path gives no
// text at all.
std::string Url::path_text() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::text() const {
    std::string out = scheme + ":";
    if (has_host()) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        // Without this mark a path starting with an empty segment would begin with "//", and its
        // next segment would read as a host. Path {"", "b"} under scheme "a" is written "a:/.//b",
        // and parsing drops the "." segment again.
        out += "/.";
    }
    out += path_text();
    // An empty query differs from none: after a bare "?" the optional holds "", and the "?" is
    // written back. The fragment works the same way.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Parses the stored host text again, so host and host_kind have to agree, as parse_host leaves
// them. The bytes come in network order, four for IPv4 and sixteen for IPv6; other kinds of host
// give nullopt.
std::optional<std::vector<std::uint8_t>> host_address_bytes(const Url& url) {
    if (url.host_kind == Url::HostKind::ipv4) {
        auto v = parse_ipv4(url.host);
        if (!v) return std::nullopt;
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(*v >> 24), static_cast<std::uint8_t>(*v >> 16),
            static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v)};
    }
    if (url.host_kind == Url::HostKind::ipv6) {
        auto v = parse_ipv6(std::string_view(url.host).substr(1, url.host.size() - 2));
        if (!v) return std::nullopt;
        std::vector<std::uint8_t> out;
        for (auto piece : *v) {
            out.push_back(static_cast<std::uint8_t>(piece >> 8));
            out.push_back(static_cast<std::uint8_t>(piece));
        }
        return out;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The parser

namespace {

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Accepts "c:" and "c|"; normalized_only leaves just the first, for segments already stored in a
// path, where the path state has turned "|" into ":".
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_ascii_alpha(s[0]) &&
           (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Needs p <= s.size(), since the unsigned difference would wrap otherwise. The letter pair must be
// a whole segment: "c:/x" and "c:" match, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s, std::size_t p) {
    if (s.size() - p < 2) return false;
    if (!is_ascii_alpha(s[p]) || (s[p + 1] != ':' && s[p + 1] != '|')) return false;
    if (s.size() - p == 2) return true;
    char c = s[p + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    std::string l;
    for (char c : s) l.push_back(lower(c));
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Drops the last segment for ".." and for relative references, but keeps the drive of a file URL:
// with path {"C:"} nothing is removed. On an empty path it does nothing, so ".." cannot climb
// above the root.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

}  // namespace

// base may be null; a text without a scheme then fails. It is read only during the call, and the
// parts taken from it are copied into the result.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    input.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);

    Url url;
    State state = State::scheme_start;
    // Holds the bytes of the component being read. A state that finishes a component empties it
    // before the next one starts, except that file_host hands a drive letter on to the path state
    // in it.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // Signed, because states step back before the first byte.
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;
    auto c_at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
                               : -1;
    };
    auto drive_letter_at = [&](std::ptrdiff_t i) {
        return starts_with_windows_drive_letter(input, static_cast<std::size_t>(i));
    };

    // p moves on after each round, so a state that wants its byte seen again by the next state
    // does --p. A round also runs at the end of input with c = -1, which lets the states finish
    // what is in buffer.
    for (;; ++p) {
        int c = c_at(p);
        switch (state) {
            case State::scheme_start:
                if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
                    buffer.push_back(lower(static_cast<char>(c)));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (c != -1 &&
                    (is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.special() && base && base->scheme == url.scheme) {
                        // With a base of the same special scheme, "http:x" is a relative
                        // reference; without one, special_authority_slashes leads to x being read
                        // as a host.
                        state = State::special_relative_or_authority;
                    } else if (url.special()) {
                        state = State::special_authority_slashes;
                    } else if (c_at(p + 1) == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.has_opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // Not a scheme after all: the loop's ++p turns -1 into 0, and the whole input
                    // is read again as a relative reference.
                    p = -1;
                }
                break;

            case State::no_scheme:
                // Past this test a base is certain, which the relative states rely on when they
                // use it unchecked. A base with an opaque path has no segments to resolve against
                // and takes a fragment alone.
                if (!base || (base->has_opaque_path && c != '#')) return std::nullopt;
                if (base->has_opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.has_opaque_path = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && c_at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme = base->scheme;
                if (c == '/') {
                    state = State::relative_slash;
                } else if (url.special() && c == '\\') {
                    state = State::relative_slash;
                } else {
                    // The parts of the base except its fragment are copied first and then cut
                    // back: "?" replaces the query, "#" leaves path and query as they are, and
                    // other text drops the query and the last segment. "c" against "/a/b?q" gives
                    // "/a/c"; an empty reference keeps "/a/b?q".
                    url.username = base->username;
                    url.password = base->password;
                    url.host_kind = base->host_kind;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (url.special() && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // One slash keeps the authority of the base and starts an empty path; two
                    // would have started a new authority.
                    url.username = base->username;
                    url.password = base->password;
                    url.host_kind = base->host_kind;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && c_at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // A further "@" means the one before belonged to the user name or password, so
                    // it goes back in, escaped: "u@v@h" gives the user name "u%40v" and the host
                    // "h".
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (unsigned char ch : buffer) {
                        // Just the first ":" parts user name from password; later ones belong to
                        // the password and are encoded as "%3A".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, ch,
                                       EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::host:
                // Colons inside "[...]" belong to an IPv6 address; the first one outside ends the
                // host and starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, url.special(), &url.host_kind);
                    if (!host) return std::nullopt;
                    url.host = *host;
                    buffer.clear();
                    state = State::port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, url.special(), &url.host_kind);
                    if (!host) return std::nullopt;
                    url.host = *host;
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::port:
                if (c != -1 && is_ascii_digit(static_cast<char>(c))) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            if (value > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == value)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(value);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::file:
                url.scheme = "file";
                url.host_kind = Url::HostKind::empty;
                url.host.clear();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    url.host_kind = base->host_kind;
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query.reset();
                        if (!drive_letter_at(p))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        url.host_kind = base->host_kind;
                        url.host = base->host;
                        if (!drive_letter_at(p) && !base->path.empty() &&
                            is_windows_drive_letter(base->path[0], true))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host_kind = Url::HostKind::empty;
                        url.host.clear();
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, true, &url.host_kind);
                        if (!host) return std::nullopt;
                        url.host = *host == "localhost" ? "" : *host;
                        if (url.host.empty()) url.host_kind = Url::HostKind::empty;
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::path_start:
                if (url.special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != -1) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == -1 || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                    bool slash = c == '/' || (url.special() && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        // A final ".." or "." names a directory, so an empty segment keeps the
                        // slash at the end: "/a/b/.." becomes {"a", ""}, written "/a/".
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // Only the first segment of a file URL can be a drive; "c|" is stored as
                        // "c:", the form shorten_path looks for.
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c == ' ' && (c_at(p + 1) == '?' || c_at(p + 1) == '#')) {
                    // Of a run of spaces before "?" or "#", just the last one is escaped; the
                    // others stay as they are, since the c0 set leaves them out.
                    url.opaque_path += "%20";
                } else if (c != -1) {
                    percent_encode(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0);
                }
                break;

            case State::query:
                if (c == '#' || c == -1) {
                    EncodeSet set = url.special() ? EncodeSet::special_query : EncodeSet::query;
                    for (unsigned char ch : buffer) percent_encode(*url.query, ch, set);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::fragment:
                // url.fragment holds a value already, since each switch to this state sets it
                // first; the same goes for url.query in the query state.
                if (c != -1)
                    percent_encode(*url.fragment, static_cast<unsigned char>(c),
                                   EncodeSet::fragment);
                break;
        }
        if (c == -1 && p >= n) break;
    }
    return url;
}

}  // namespace quill::platform::text
