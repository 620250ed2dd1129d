/*
 * Decides whether an update offer may be installed and returns its manifest together with the
 * package for this platform. The signature is checked over the decoded payload bytes, and only
 * then are those same bytes parsed, so no manifest field is used before the signature has matched.
 * After that come the version, the time window and the package entry, each with its own error
 * message. The clock and the key can be replaced through the seams; otherwise the system time and
 * the built-in key apply.
 */
#include "updater/update_manifest.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdint>

#include "platform/crypto/base64.hpp"
#include "platform/text/semver.hpp"
#include "platform/text/white_space.hpp"

#ifndef QUILL_UPDATE_PUBLIC_KEY
#error "QUILL_UPDATE_PUBLIC_KEY comes from the build (CMakeLists.txt)"
#endif

namespace quill::updater {

namespace {

constexpr std::string_view bad_manifest = "Ungültiges Update-Manifest.";
constexpr std::string_view manifest_too_large = "Update-Manifest zu groß.";
constexpr std::string_view bad_key = "Ungültiger Update-Schlüssel.";
constexpr std::string_view bad_signature = "Ungültige Update-Signatur.";
constexpr std::string_view signature_mismatch =
    "Update-Signatur stimmt nicht. Installation abgebrochen.";
constexpr std::string_view bad_version = "Ungültige Update-Version.";
constexpr std::string_view bad_app_version = "Ungültige App-Version.";
constexpr std::string_view older_or_pre_release =
    "Ältere oder Vorab-Version wird nicht installiert.";
constexpr std::string_view outside_window = "Update-Angebot ist abgelaufen oder noch nicht gültig.";
constexpr std::string_view no_package = "Für dieses Gerät steht kein Update bereit.";
constexpr std::string_view bad_package = "Ungültiges Update-Paket.";

// The newline belongs to the published text of the key; verification trims white space before
// decoding it.
constexpr std::string_view release_key = QUILL_UPDATE_PUBLIC_KEY "\n";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool package_ok(const Package& p) {
    if (p.size < 1 || p.size > max_package_bytes) return false;
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits; both cases are accepted, so a
    // later comparison must not depend on the case.
    if (p.sha256.size() != 64) return false;
    for (char c : p.sha256)
        if (!is_hex_digit(c)) return false;
    if (p.file.size() < min_file_name_bytes || p.file.size() > max_file_name_bytes) return false;
    if (!p.file.ends_with(package_ending)) return false;
    for (char c : p.file)
        if (!is_package_name_char(static_cast<unsigned char>(c))) return false;
    // With separators already excluded by the character check, this also rules out "..", and
    // hidden names such as ".update".
    return p.file.front() != '.';
}

// Whether the 32 bytes decode to a point of the curve. libsodium offers no bare decoding; its point
// addition decodes both operands and refuses exactly the encodings that name no curve point, while
// small-order and non-canonical encodings are left to the strict verification.
bool is_curve_point(const unsigned char* key) {
    // The scalar is little-endian, so this is the number 1, and multiplying the base point by it
    // gives the base point itself: a valid second operand for the addition.
    unsigned char one[crypto_core_ed25519_SCALARBYTES] = {1};
    unsigned char base[crypto_core_ed25519_BYTES];
    unsigned char sum[crypto_core_ed25519_BYTES];
    if (crypto_scalarmult_ed25519_base_noclamp(base, one) != 0) return false;
    // Only the return code matters; the sum is thrown away.
    return crypto_core_ed25519_add(sum, key, base) == 0;
}

}  // namespace

std::string_view update_public_key() {
    return release_key;
}

std::int64_t unix_now(const ManifestSeams& seams) {
    if (seams.now) return seams.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_package_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::optional<Package> find_platform_package(const std::map<std::string, Package>& platforms) {
    auto it = platforms.find(std::string(platform_key));
    if (it == platforms.end()) return std::nullopt;
    return it->second;
}

Result<VerifiedOffer> verify_update_manifest(const Envelope& envelope, const ManifestSeams& seams) {
    // sodium_init returns 1 if the library was already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return fail(std::string(signature_mismatch));
    // Read once, so that both ends of the time window are judged against the same moment.
    const std::int64_t now = unix_now(seams);

    auto payload = platform::crypto::base64_decode(envelope.payload);
    if (!payload) return fail(std::string(bad_manifest));
    if (payload->size() > max_payload_bytes) return fail(std::string(manifest_too_large));

    const std::string_view key_text = seams.key_text ? *seams.key_text : release_key;
    auto key = platform::crypto::base64_decode(platform::text::trim_white_space(key_text));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return fail(std::string(bad_key));

    auto signature = platform::crypto::base64_decode(envelope.signature);
    if (!signature || signature->size() != crypto_sign_BYTES)
        return fail(std::string(bad_signature));

    // Checked separately so that an unusable key is reported as a bad key and not as a signature
    // that does not match.
    if (!is_curve_point(key->data())) return fail(std::string(bad_key));
    // libsodium's check is the strict one: s below the group order, neither R nor the key of
    // small order, the key canonical, and the recomputed R equal to the signature's byte for byte.
    if (crypto_sign_verify_detached(signature->data(), payload->data(), payload->size(),
                                    key->data()) != 0)
        return fail(std::string(signature_mismatch));

    const std::string_view bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto manifest = codec::read_json<Manifest>(bytes);
    if (!manifest) return fail(std::string(bad_manifest));

    auto offered = platform::text::parse_semver(manifest->version);
    if (!offered) return fail(std::string(bad_version));
    auto running = platform::text::parse_semver(running_version);
    if (!running) return fail(std::string(bad_app_version));
    // A pre-release is refused even if it is newer. An equal version passes, since only a result
    // below 0 counts as older: with 1.4.0 running, 1.4.0 is accepted and 1.3.9 is not.
    if (!offered->pre_release.empty() || platform::text::compare_semver(*offered, *running) < 0)
        return fail(std::string(older_or_pre_release));

    // A clock so late that now + 86,400 leaves 64 bits leaves no published time beyond it.
    const bool not_yet_valid = now <= INT64_MAX - future_tolerance_seconds &&
                               manifest->published > now + future_tolerance_seconds;
    // An offer is still valid in the very second it expires. One that expires at or before its own
    // published time is refused whatever the clock says.
    if (not_yet_valid || manifest->expires < now || manifest->expires <= manifest->published)
        return fail(std::string(outside_window));

    auto package = find_platform_package(manifest->platforms);
    if (!package) return fail(std::string(no_package));
    // The entry is checked only for the platform in use; a malformed entry for another platform
    // does not block the offer.
    if (!package_ok(*package)) return fail(std::string(bad_package));

    // `package` is a copy of the map entry, so moving the manifest does not affect it, and the
    // returned manifest still holds its full platform map.
    return VerifiedOffer{std::move(manifest).value(), std::move(*package)};
}

}  // namespace quill::updater
