// Web addresses parsed and written by the rules of the WHATWG URL Standard (the basic URL parser
// without state override), with ICU for international domain names (UTS #46).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform::text {

struct Url {
    enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

    std::string scheme;    // lower case, without the colon
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    HostKind host_kind = HostKind::none;
    std::string host;  // serialised: a domain, a dotted IPv4 address, "[…]" for IPv6
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    bool has_opaque_path = false;
    std::vector<std::string> path;  // segments, percent-encoded
    std::string opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    bool has_host() const { return host_kind != HostKind::none; }
    bool has_credentials() const { return !username.empty() || !password.empty(); }

    // "/a/b", or the opaque path.
    std::string path_text() const;
    // The serialisation ("href").
    std::string text() const;
};

// The URL, or nothing when the input is no valid URL (relative input needs a base).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The port a special scheme uses when none is given.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing on its own: the serialised host, or nothing. `special` selects domain rules.
std::optional<std::string> parse_host(std::string_view input, bool special,
                                      Url::HostKind* kind = nullptr);

// Reading a serialised IPv4 or IPv6 host back as bytes (4 or 16).
std::optional<std::vector<std::uint8_t>> host_address_bytes(const Url& url);

}  // namespace quill::platform::text
