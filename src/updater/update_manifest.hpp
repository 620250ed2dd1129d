// The signed offer of the update server: the envelope as it travels, the manifest inside it and
// the package of one platform, and the one check that decides whether an offer may be used.
//
// This is the Linux build: its packages stand under "linux-x64" and are self-extracting ".run"
// installers. A manifest may carry packages of other platforms beside it; they are not this
// build's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/version.hpp"
#include "profile/record_codec.hpp"

namespace quill::updater {

inline constexpr std::string_view platform_key = "linux-x64";
inline constexpr std::string_view package_ending = ".run";
inline constexpr std::string_view running_version = platform::kAppVersion;

inline constexpr std::size_t max_payload_bytes = 64'000;
inline constexpr std::int64_t future_tolerance_seconds = 86'400;
inline constexpr std::uint64_t max_package_bytes = 200'000'000;
inline constexpr std::size_t min_file_name_bytes = 4;
inline constexpr std::size_t max_file_name_bytes = 150;

// The public half of the release signing key as the build sets it: 44 characters of Base64 and a
// line feed. The page's "/update-public-key.txt" is the same text (the build checks it).
std::string_view update_public_key();

struct Envelope {
    std::string payload;    // the manifest's bytes, Base64
    std::string signature;  // Ed25519 over the decoded payload, Base64
};

struct Package {
    std::string file;
    std::string sha256;
    std::uint64_t size = 0;
};

struct Manifest {
    std::string version;
    std::int64_t published = 0;
    std::int64_t expires = 0;
    std::string notes;
    std::map<std::string, Package> platforms;
};

constexpr auto codec_form(codec::Tag<Envelope>) {
    using namespace codec;
    return record("Envelope", refuse_unknown, required("payload", &Envelope::payload),
                  required("signature", &Envelope::signature));
}

constexpr auto codec_form(codec::Tag<Package>) {
    using namespace codec;
    return record("Package", refuse_unknown, required("file", &Package::file),
                  required("sha256", &Package::sha256), required("size", &Package::size));
}

constexpr auto codec_form(codec::Tag<Manifest>) {
    using namespace codec;
    return record("Manifest", refuse_unknown, required("version", &Manifest::version),
                  required("published", &Manifest::published),
                  required("expires", &Manifest::expires), required("notes", &Manifest::notes),
                  required("platforms", &Manifest::platforms));
}

// An offer that passed every check, with a copy of this platform's package.
struct VerifiedOffer {
    Manifest manifest;
    Package package;
};

// Test seams of the check; the shipped program sets none.
struct ManifestSeams {
    std::optional<std::string> key_text;  // instead of the release key
    std::function<std::int64_t()> now;    // Unix seconds instead of the system clock
};

// The clock of the check: the seam's, else the system's, in Unix seconds.
std::int64_t unix_now(const ManifestSeams& seams);

// The checks in their order, each failure with its own sentence: the payload's Base64 and size,
// the key, the signature's Base64, the key as a curve point, the strict Ed25519 signature over the
// decoded payload bytes, the manifest as a strict record, its version against the running one, the
// time window and this platform's package. Reads the clock and nothing else.
Result<VerifiedOffer> verify_update_manifest(const Envelope& envelope,
                                             const ManifestSeams& seams = {});

// The package under exactly "linux-x64", if any.
std::optional<Package> find_platform_package(const std::map<std::string, Package>& platforms);

// An ASCII letter or digit, "-", "." or "_".
bool is_package_name_char(unsigned char c);

}  // namespace quill::updater
