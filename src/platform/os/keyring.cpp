#include "platform/os/keyring.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "platform/crypto/base64.hpp"

namespace quill::platform::os {
namespace {

// One item per name; the schema name keeps the items apart from other programs' secrets.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.quillmarch.desktop.Secret",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

// The error's message is the library's (English, possibly naming D-Bus paths): it is dropped,
// callers give their own sentence.
Error keyring_error(GError* error) {
    if (error) g_error_free(error);
    return fail("Der Schlüsselbund ist nicht erreichbar.");
}

// libsecret keeps one connection to the keyring service and stays bound to the service process
// it first met: once that process has been restarted every call fails. A failed call therefore
// drops the connection and is tried once more on a fresh one.
template <class Call>
auto with_reconnect(Call&& call) {
    auto first = call();
    if (first.ok()) return first;
    secret_service_disconnect();
    return call();
}

class SessionKeyring final : public Keyring {
  public:
    Result<std::optional<crypto::SecretBytes>> lookup(std::string_view name) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return with_reconnect([&] { return lookup_once(name); });
    }

    Result<void> store(std::string_view name, std::string_view label,
                       std::span<const std::uint8_t> secret) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return with_reconnect([&] { return store_once(name, label, secret); });
    }

  private:
    Result<std::optional<crypto::SecretBytes>> lookup_once(std::string_view name) {
        const std::string key(name);
        GError* error = nullptr;
        // Non-pageable memory, wiped by secret_password_free.
        gchar* text = secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "name",
                                                              key.c_str(), nullptr);
        if (error) {
            if (text) secret_password_free(text);
            return keyring_error(error);
        }
        if (!text) return std::optional<crypto::SecretBytes>();
        auto bytes = crypto::base64_decode(text);
        secret_password_free(text);
        if (!bytes) return fail("Der Schlüsselbund enthält einen unlesbaren Eintrag.");
        return std::optional<crypto::SecretBytes>(std::move(bytes).value());
    }

    Result<void> store_once(std::string_view name, std::string_view label,
                            std::span<const std::uint8_t> secret) {
        const std::string key(name);
        const std::string title(label);
        std::string text = crypto::base64_encode(secret);
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, title.c_str(),
                                       text.c_str(), nullptr, &error, "name", key.c_str(), nullptr);
        crypto::wipe_string(text);
        if (!stored || error) return keyring_error(error);
        return {};
    }

    std::mutex mutex_;
};

}  // namespace

Keyring& user_keyring() {
    static SessionKeyring keyring;
    return keyring;
}

}  // namespace quill::platform::os
