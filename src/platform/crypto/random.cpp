#include "platform/crypto/random.hpp"

#include <sodium.h>

namespace quill::platform::crypto {

bool sodium_ready() {
    // sodium_init is safe to call from several threads and returns 1 once already set up.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Result<void> fill_random(std::span<std::uint8_t> out) {
    if (!sodium_ready()) return fail("Der Zufallsgenerator ist nicht verfügbar.");
    if (!out.empty()) randombytes_buf(out.data(), out.size());
    return {};
}

Result<SecretBytes> random_bytes(std::size_t count) {
    SecretBytes out(count);
    QUILL_TRY(fill_random(out));
    return out;
}

}  // namespace quill::platform::crypto
