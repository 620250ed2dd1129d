/*
 * Tests verify_update_manifest, which takes an envelope of Base64 payload and signature and
 * returns the manifest with this platform's package, or one sentence. The checks run in stages:
 * payload decoding and size, key, signature, JSON record, then version, time window and package.
 * Most tests change one field of a valid offer and sign it again, so that the earlier stages pass
 * and the intended one answers. Key and clock come in through ManifestSeams, which keeps the
 * results independent of the real time.
 */
#include "updater/update_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_updates.hpp"

namespace quill::updater {
namespace {

using test::base64;
using test::OfferFields;
using test::PackageFields;

// A fixed clock in seconds. The strict record test below contains the publishing time derived from
// it as text, so the two must change together.
constexpr std::int64_t kNow = 1'750'000'000;
// 64 hexadecimal digits, the length a SHA-256 digest needs in the manifest.
const std::string kDigest(64, 'a');

// Turns pairs of digits into bytes: "af82" gives the two bytes 0xaf and 0x82. A single digit left
// at the end is dropped, and std::stoi throws if a pair doesn't start with a digit.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Provides a key pair for each test, a valid offer to start from and outcome(), which reduces a
// check to its sentence. The overloads build on each other: fields become JSON, JSON becomes a
// signed envelope, and the envelope is verified.
class ManifestTest : public ::testing::Test {
  protected:
    test::UpdateSigner signer;

    // The public key belongs to signer, so only envelopes signed by this fixture pass with these
    // seams.
    ManifestSeams seams() const {
        return {signer.public_key_text(), [] { return kNow; }};
    }

    // Passes as it stands: published an hour ago, valid for another 30 days, with one package for
    // this platform. It returns a new copy, so a test can change its fields freely.
    static OfferFields offer() {
        OfferFields o;
        o.version = "0.8.0";
        o.published = kNow - 3'600;
        o.expires = kNow + 30 * 86'400;
        o.packages["linux-x64"] = PackageFields{"Corvalis-0.8.0.run", kDigest, 1'234};
        return o;
    }

    Envelope signed_payload(const std::string& payload) const {
        // The signature is made over the raw bytes, not over their Base64 text.
        return {base64(payload), signer.sign(payload)};
    }

    // The sentence of the check, or "" when the offer passes.
    std::string outcome(const Envelope& envelope, const ManifestSeams& with) const {
        auto verified = verify_update_manifest(envelope, with);
        return verified ? std::string() : verified.error();
    }
    std::string outcome(const Envelope& envelope) const { return outcome(envelope, seams()); }
    std::string outcome(const OfferFields& wanted) const {
        return outcome(signed_payload(test::manifest_json(wanted)));
    }
};

TEST_F(ManifestTest, AnOfferThatPassesGivesItsManifestAndThisPlatformsPackage) {
    OfferFields wanted = offer();
    // A second platform, to show that the manifest keeps both entries while the returned package
    // is the Linux one.
    wanted.packages["windows-x64"] = PackageFields{"Corvalis-0.8.0.exe", std::string(64, 'b'), 99};
    auto verified = verify_update_manifest(signed_payload(test::manifest_json(wanted)), seams());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->manifest.version, "0.8.0");
    EXPECT_EQ(verified->manifest.notes, "Schnellere Suche.");
    EXPECT_EQ(verified->manifest.published, kNow - 3'600);
    EXPECT_EQ(verified->manifest.platforms.size(), 2u);
    EXPECT_EQ(verified->package.file, "Corvalis-0.8.0.run");
    EXPECT_EQ(verified->package.sha256, kDigest);
    EXPECT_EQ(verified->package.size, 1'234u);
}

TEST_F(ManifestTest, TheDecodedPayloadMayHoldUpTo64000Bytes) {
    OfferFields wanted = offer();
    const std::size_t bare = test::manifest_json(wanted).size();
    // Each "x" adds exactly one byte to the JSON, so filling up the difference to the bare size
    // lands on 64,000. The ASSERT below confirms this before the limit is tested.
    wanted.notes.append(64'000 - bare, 'x');
    ASSERT_EQ(test::manifest_json(wanted).size(), 64'000u);
    EXPECT_EQ(outcome(wanted), "");
    // One byte more, 64,001, and signed correctly: only the size can be the reason.
    wanted.notes.push_back('x');
    EXPECT_EQ(outcome(wanted), "Update-Manifest zu groß.");
    // The size counts before the signature: an unsigned oversized payload gets the same answer.
    EXPECT_EQ(outcome(Envelope{base64(std::string(64'001, '{')), signer.sign("x")}),
              "Update-Manifest zu groß.");
}

TEST_F(ManifestTest, Base64IsStrictForPayloadAndSignature) {
    const Envelope good = signed_payload(test::manifest_json(offer()));
    ASSERT_EQ(outcome(good), "");
    // Removes the padding at the end. For the payload this makes a difference only while the
    // JSON's length is no multiple of three, because otherwise Base64 needs no "=".
    const auto unpadded = [](std::string text) {
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    };
    std::string broken_line = good.payload;
    // Many decoders skip line breaks inside Base64; this one must refuse them, as well as blanks
    // at either end.
    broken_line.insert(8, "\n");
    for (const std::string& payload : {broken_line, " " + good.payload, good.payload + " ",
                                       unpadded(good.payload), std::string("@@@@")})
        EXPECT_EQ(outcome(Envelope{payload, good.signature}), "Ungültiges Update-Manifest.")
            << payload.substr(0, 12);
    std::string signature_line = good.signature;
    signature_line.insert(20, "\r\n");
    // Besides spelling, the decoded length counts: 63 and 65 bytes are valid Base64 but no Ed25519
    // signature, which has 64. The payload is good in each case, so the sentence names the
    // signature.
    for (const std::string& signature :
         {signature_line, good.signature + "\n", unpadded(good.signature),
          base64(std::string(63, 's')), base64(std::string(65, 's')), std::string()})
        EXPECT_EQ(outcome(Envelope{good.payload, signature}), "Ungültige Update-Signatur.");
    // Unused bits after the last data bit must be zero: "cg==" is one byte, "ch==" is refused.
    EXPECT_EQ(outcome(Envelope{"ch==", good.signature}), "Ungültiges Update-Manifest.");
}

TEST_F(ManifestTest, TheKeyIsTrimmedAndMustBe32BytesOnTheCurve) {
    const Envelope good = signed_payload(test::manifest_json(offer()));
    std::string key = signer.public_key_text();
    // 32 bytes make 44 Base64 characters, and the key text ends with a line feed.
    ASSERT_EQ(key.size(), 45u);
    ASSERT_EQ(key.back(), '\n');
    // White space around the key is tolerated, unlike around payload and signature.
    EXPECT_EQ(outcome(good, {"  " + key + " \n", [] { return kNow; }}), "");
    // The first 20 characters of the key still are valid Base64, but decode to 15 bytes only. The
    // next two miss the 32 bytes by one on either side.
    const std::vector<std::string> bad_keys{"", key.substr(0, 20), base64(std::string(31, 'k')),
                                            base64(std::string(33, 'k')), "kein Schlüssel",
                                            // y = 2 names no point of the curve
                                            base64(from_hex("02" + std::string(62, '0')))};
    for (const std::string& bad : bad_keys)
        EXPECT_EQ(outcome(good, {bad, [] { return kNow; }}), "Ungültiger Update-Schlüssel.") << bad;
    // The key is read before the signature's Base64.
    EXPECT_EQ(outcome(Envelope{good.payload, "?"}, {"", [] { return kNow; }}),
              "Ungültiger Update-Schlüssel.");
}

TEST_F(ManifestTest, TheSignatureCoversExactlyTheDecodedBytes) {
    const std::string payload = test::manifest_json(offer());
    const std::string mismatch = "Update-Signatur stimmt nicht. Installation abgebrochen.";
    // Over the Base64 text instead of the bytes.
    EXPECT_EQ(outcome(Envelope{base64(payload), signer.sign(base64(payload))}), mismatch);
    // By another key.
    test::UpdateSigner other;
    EXPECT_EQ(outcome(Envelope{base64(payload), other.sign(payload)}), mismatch);
    // The same manifest with one more space: equal as JSON, not as bytes.
    std::string respaced = payload;
    // The blank goes in behind the opening brace, while the signature still belongs to the payload
    // without it.
    respaced.insert(1, " ");
    EXPECT_EQ(outcome(Envelope{base64(respaced), signer.sign(payload)}), mismatch);
    // A signature that does not check is never read further: the payload is no manifest at all.
    EXPECT_EQ(outcome(Envelope{base64("kein JSON"), signer.sign("etwas anderes")}), mismatch);
}

// RFC 8032, section 7.1, tests 1 to 3, and the cases that only a strict check refuses.
TEST_F(ManifestTest, Ed25519IsCheckedInItsStrictForm) {
    // One case for the signature check: key, message and signature as hexadecimal text, and the
    // sentence expected for them.
    struct Vector {
        std::string what, key_hex, message_hex, signature_hex, sentence;
    };
    // A good signature shows itself by the next error: these messages are no manifests, so the
    // check gets past the signature and fails at the record.
    const std::string passes = "Ungültiges Update-Manifest.";  // signature good, bytes no manifest
    const std::string mismatch = "Update-Signatur stimmt nicht. Installation abgebrochen.";
    // Key and signature of the first case are named because several later cases reuse them with
    // one change each, such as the first byte going from e5 to e4.
    const std::string key1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const std::string sig1 =
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
        "cf9b46bd25bf5f0595bbe24655141438e7a100b";
    const std::string identity = "01" + std::string(62, '0');
    const std::vector<Vector> vectors{
        {"test 1", key1, "", sig1, passes},
        {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
         passes},
        {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
         "984dc6594a7c15e9716ed28dc027beceea1ec40a",
         passes},
        {"test 1, one bit of R changed", key1, "", "e4" + sig1.substr(2), mismatch},
        {"test 1, another message", key1, "00", sig1, mismatch},
        // s + L: the same point arithmetic, but s not below the group order.
        {"test 1, non-canonical s", key1, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb301"
         "3fbf29380d25bf5f0595bbe24655141438e7a101b",
         mismatch},
        // Key and R the neutral point, s = 0: [s]B = R + [k]A holds for every message.
        {"small-order key and R", identity, "6b", identity + std::string(64, '0'), mismatch},
        // The neutral point again, its y written as p + 1: a curve point, but not canonical.
        {"non-canonical key", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "6b", identity + std::string(64, '0'), mismatch},
    };
    for (const Vector& v : vectors) {
        const std::string message = from_hex(v.message_hex);
        const Envelope envelope{base64(message), base64(from_hex(v.signature_hex))};
        // Each case brings its own key in the same text form as a real one, so the fixture's
        // signer plays no part here.
        const ManifestSeams with{base64(from_hex(v.key_hex)) + "\n", [] { return kNow; }};
        EXPECT_EQ(outcome(envelope, with), v.sentence) << v.what;
    }
}

TEST_F(ManifestTest, TheManifestIsAStrictRecord) {
    const std::string good = test::manifest_json(offer());
    // Changes the first place where the text occurs in a copy of the good manifest. A text that
    // isn't found fails the test and makes replace throw, so a changed offer() can't quietly turn
    // a case into the unchanged manifest.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Covers unknown, missing and repeated members, at the top level and inside a package, wrong
    // types, and text after the object. Numbers must be written as whole numbers: 1234.0 is
    // refused although its value equals 1234.
    const std::vector<std::string> refused{
        replaced("{\"version\"", "{\"channel\":\"stable\",\"version\""),
        replaced(",\"notes\":\"Schnellere Suche.\"", ""),
        replaced("\"notes\":\"Schnellere Suche.\"", "\"notes\":5"),
        replaced("\"size\":1234", "\"size\":\"1234\""),
        replaced("\"size\":1234", "\"size\":-1"),
        replaced("\"size\":1234", "\"size\":1234.0"),
        replaced("\"published\":1749996400", "\"published\":1749996400.5"),
        replaced("\"file\":", "\"url\":\"x\",\"file\":"),
        replaced("{\"version\"", "{\"notes\":\"zweimal\",\"version\""),
        replaced("\"sha256\"", "\"file\":\"b.run\",\"sha256\""),
        replaced("\"platforms\":{", "\"platforms\":["),
        good + "x",
        good + "{}",
        "[" + good + "]",
        "",
    };
    for (const std::string& text : refused)
        EXPECT_EQ(outcome(signed_payload(text)), "Ungültiges Update-Manifest.") << text;
    // White space around the object is allowed.
    EXPECT_EQ(outcome(signed_payload(" \n" + good + "\n\t")), "");
}

TEST_F(ManifestTest, OnlyARegularVersionNotBelowTheRunningOnePasses) {
    // 0.8.0-rc.1 ranks above 0.7.19 and is still refused, so a pre-release is turned away as such,
    // not only by rank. 0.7.18+99 stays below 0.7.19 because the patch number decides before the
    // build metadata. The rows depend on the running version and must move with it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0.8.0", ""},
        {"0.7.19", ""},  // the running version passes here; the actions refuse it themselves
        {"0.7.19+2", ""},
        {"1.0.0+build.1", ""},
        {"0.8.0-rc.1", "Ältere oder Vorab-Version wird nicht installiert."},
        {"0.7.19-rc.1", "Ältere oder Vorab-Version wird nicht installiert."},
        {"0.7.18", "Ältere oder Vorab-Version wird nicht installiert."},
        {"0.7.18+99", "Ältere oder Vorab-Version wird nicht installiert."},
        {"v0.8.0", "Ungültige Update-Version."},
        {"0.8", "Ungültige Update-Version."},
        {"0.8.0 ", "Ungültige Update-Version."},
        {"", "Ungültige Update-Version."},
    };
    for (const auto& [version, sentence] : cases) {
        OfferFields wanted = offer();
        wanted.version = version;
        EXPECT_EQ(outcome(wanted), sentence) << version;
    }
}

TEST_F(ManifestTest, TheOfferHoldsFromPublishedWithADaysToleranceUntilExpires) {
    struct Window {
        std::int64_t published, expires;
        bool passes;
    };
    // Both ends are inclusive: published may lie exactly 86,400 seconds ahead, and expires may
    // equal the current time. The window must also have a length, so expires has to be greater
    // than published. The rows with INT64_MIN and INT64_MAX would go wrong if adding the tolerance
    // or taking a difference overflowed.
    const std::vector<Window> windows{
        {kNow + 86'400, kNow + 90'000, true},
        {kNow + 86'401, kNow + 90'000, false},
        {kNow - 100, kNow, true},
        {kNow - 100, kNow - 1, false},
        {kNow + 10, kNow + 10, false},  // expires equal to published
        {kNow + 10, kNow + 9, false},
        {INT64_MIN, INT64_MAX, true},
        {INT64_MAX, INT64_MAX, false},
    };
    for (const Window& w : windows) {
        OfferFields wanted = offer();
        wanted.published = w.published;
        wanted.expires = w.expires;
        EXPECT_EQ(outcome(wanted),
                  w.passes ? "" : "Update-Angebot ist abgelaufen oder noch nicht gültig.")
            << w.published << " " << w.expires;
    }
    // The clock is read at every check: a late clock refuses what an early one took.
    OfferFields wanted = offer();
    const Envelope envelope = signed_payload(test::manifest_json(wanted));
    // Same envelope as an offer that passes at kNow; here the clock stands one second past its
    // end.
    EXPECT_EQ(outcome(envelope, {signer.public_key_text(), [&] { return wanted.expires + 1; }}),
              "Update-Angebot ist abgelaufen oder noch nicht gültig.");
    EXPECT_EQ(outcome(envelope, {signer.public_key_text(), [] { return INT64_MAX; }}),
              "Update-Angebot ist abgelaufen oder noch nicht gültig.");
}

TEST_F(ManifestTest, ThisBuildTakesOnlyThePackageUnderLinuxX64) {
    const std::string none = "Für dieses Gerät steht kein Update bereit.";
    // The platform name is compared exactly, so other case or a trailing blank finds nothing.
    for (const char* key : {"windows-x64", "Linux-x64", "linux-X64", "linux-arm64", "linux-x64 "}) {
        OfferFields wanted = offer();
        // The package is copied into the new map before the old one is replaced, so reading from
        // wanted.packages on the right is fine. The file itself stays valid, which leaves the key
        // as the only reason.
        wanted.packages = {{key, wanted.packages.at("linux-x64")}};
        EXPECT_EQ(outcome(wanted), none) << key;
    }
    OfferFields empty = offer();
    // An empty list of platforms is a valid record and gets the sentence for a missing package,
    // not the one for an invalid manifest.
    empty.packages.clear();
    EXPECT_EQ(outcome(empty), none);
}

TEST_F(ManifestTest, ThePackageKeepsItsLimits) {
    struct Case {
        std::string file;
        std::string sha256;
        std::uint64_t size;
        bool passes;
    };
    // 64 digits in mixed case: both spellings of a hexadecimal digit are accepted.
    const std::string hex_upper =
        "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
    // A size from 1 to 200,000,000 passes. A file name has at most 150 characters, 146 + 4 for
    // ".run", and needs something before that ending. It must not start with a dot or contain
    // blanks, slashes, backslashes or letters beyond ASCII, so it can't name a place in another
    // directory.
    const std::vector<Case> cases{
        {"Corvalis-0.8.0.run", kDigest, 1, true},
        {"Corvalis-0.8.0.run", kDigest, 200'000'000, true},
        {"Corvalis-0.8.0.run", kDigest, 200'000'001, false},
        {"Corvalis-0.8.0.run", kDigest, 0, false},
        {"Corvalis-0.8.0.run", hex_upper, 5, true},
        {"Corvalis-0.8.0.run", std::string(63, 'a'), 5, false},
        {"Corvalis-0.8.0.run", std::string(65, 'a'), 5, false},
        {"Corvalis-0.8.0.run", std::string(63, 'a') + "g", 5, false},
        {"a.run", kDigest, 5, true},
        {"x_y-z.1.run", kDigest, 5, true},
        {".run", kDigest, 5, false},
        {".a.run", kDigest, 5, false},
        {"a.RUN", kDigest, 5, false},
        {"a.exe", kDigest, 5, false},
        {"a.run.sig", kDigest, 5, false},
        {"a b.run", kDigest, 5, false},
        {"a/b.run", kDigest, 5, false},
        {"..\\a.run", kDigest, 5, false},
        {"ä.run", kDigest, 5, false},
        {std::string(146, 'a') + ".run", kDigest, 5, true},
        {std::string(147, 'a') + ".run", kDigest, 5, false},
    };
    for (const Case& c : cases) {
        OfferFields wanted = offer();
        // Replaces the package under the same key, so it is found and only its limits can refuse
        // it.
        wanted.packages["linux-x64"] = PackageFields{c.file, c.sha256, c.size};
        EXPECT_EQ(outcome(wanted), c.passes ? "" : "Ungültiges Update-Paket.")
            << c.file << " " << c.sha256 << " " << c.size;
    }
}

TEST(UpdateKey, TheBuiltInKeyIs44CharactersOfBase64AndALineFeed) {
    // Same form as the signer's key text in the fixture test: 44 characters for 32 bytes, plus the
    // line feed.
    const std::string_view key = update_public_key();
    ASSERT_EQ(key.size(), 45u);
    EXPECT_EQ(key.back(), '\n');
    // Decodes to a curve point: an offer signed by someone else fails at the signature.
    test::UpdateSigner stranger;
    const std::string payload = "{}";
    // Called without seams, so the built-in key is the one checked. A key that could not be read
    // would give the sentence for an invalid key instead of the mismatch, and "{}" is never read
    // as a manifest.
    auto verified = verify_update_manifest(Envelope{base64(payload), stranger.sign(payload)});
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "Update-Signatur stimmt nicht. Installation abgebrochen.");
}

}  // namespace
}  // namespace quill::updater
