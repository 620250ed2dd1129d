// The registration of the user's mailboxes with the knowledge service, under the installation's
// client id.
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>

#include "knowledge/customer_mail.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/uuid.hpp"
#include "platform/text/white_space.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/files.hpp"
#include "profile/json_member.hpp"
#include "profile/record_codec.hpp"

namespace quill::customer_mail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t label_characters = 100;
constexpr auto attempt_pause = std::chrono::seconds(30);
constexpr auto registration_validity = std::chrono::seconds(900);

// The first `count` Unicode scalar values of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    // The cut is made at the lead byte of the first surplus character, so no UTF-8 sequence is
    // split. "Zoë!" with a count of 3 stops at "!" and keeps all bytes of "Zoë". A shorter text
    // comes back whole.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == count) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

// Both members enter the registration fingerprint, so a renamed account is registered again just
// like a changed address.
Json mailbox_entry(const records::AccountConfig& account) {
    Json entry = Json::object();
    entry["address"] = platform::text::lower_case(platform::text::trim_white_space(account.email));
    entry["label"] = first_characters(account.name, label_characters);
    return entry;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
    std::string out;
    // Two hex digits and the terminating zero that `snprintf` writes.
    char digits[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

// "qm_" and the UUID of the id file, which is made on first use and never changed.
Result<std::string> client_id(const AppState& state) {
    const std::filesystem::path path = state.data_dir / client_id_file;
    // Made anew only when neither the file nor its backup holds one: a changed id would register
    // the mailboxes a second time.
    if (!files::target_or_backup_exists(path)) {
        // The id is used only after it has been written; if the write fails, so does the attempt,
        // and no id is registered that the next start would not know.
        const std::string uuid = platform::text::new_uuid_v4();
        QUILL_TRY(files::write_file_atomic(path, uuid));
        return "qm_" + uuid;
    }
    // An unreadable or invalid file is an error and is not replaced, for the same reason: a new id
    // would look like another installation.
    auto bytes = files::read_file_or_backup(path);
    if (!bytes || !platform::text::is_valid_utf8(*bytes))
        return fail("Postfachkennung nicht lesbar.");
    auto uuid = platform::text::parse_uuid(platform::text::trim_white_space(*bytes));
    if (!uuid) return fail("Postfachkennung ungültig.");
    // Formatted from the parsed bytes rather than taken from the file, so surrounding white space
    // or capital digits in the file do not alter the id.
    return "qm_" + uuid_text(*uuid);
}

// A missing member or one of another type counts as different, so an incomplete reply never passes
// for a confirmation.
bool text_is(const Json& reply, std::string_view name, std::string_view expected) {
    const Json* member = find_member(reply, name);
    return member && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// The count must match the list exactly: of three mailboxes sent, a reply of 2 fails the attempt
// as a whole. Signed and unsigned integers are both accepted, negative ones and fractions are not.
bool registered_all(const Json& reply, std::size_t sent) {
    const Json* count = find_member(reply, "registered");
    if (!text_is(reply, "apiVersion", "1") || !count) return false;
    if (count->is_number_unsigned()) return count->get<std::uint64_t>() == sent;
    return count->is_number_integer() && count->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(count->get<std::int64_t>()) == sent;
}

// One attempt: the key must be personal, then the PUT of the list under the client id.
Result<std::uint64_t> attempt(const AppState& state, const ridgenote::Config& settings,
                              const Json& mailboxes, const FeederSeams& seams) {
    // Asked in every attempt, and before `client_id`, so a key that is not personal does not even
    // cause the id file to be made.
    auto capabilities = QUILL_TRY(ridgenote::kb_request(settings, "GET", "/api/mail/capabilities",
                                                        std::nullopt, std::nullopt, seams.kb));
    if (!text_is(capabilities.value, "apiVersion", "1") ||
        !text_is(capabilities.value, "kind", "personal"))
        return fail("Postfachauswahl benötigt deinen eigenen persönlichen Mail-Schlüssel.");
    Json body = Json::object();
    body["clientId"] = QUILL_TRY(client_id(state));
    body["mailboxes"] = mailboxes;
    auto reply = QUILL_TRY(ridgenote::kb_request(settings, "PUT", "/api/mail/mailboxes", body,
                                                 std::nullopt, seams.kb));
    if (!registered_all(reply.value, mailboxes.size()))
        return fail("Postfachmeldung wurde nicht bestätigt.");
    return static_cast<std::uint64_t>(mailboxes.size());
}

}  // namespace

Json mailbox_list(const records::Data& data) {
    // The map brings the ascending order, and with it a stable fingerprint. `emplace` keeps the
    // first entry of an id, so an account in `accounts` wins over the older single one. The
    // pointers refer into `data` and are used only while it is there.
    std::map<std::string, const records::AccountConfig*> by_id;
    for (const auto& [id, account] : data.accounts) by_id.emplace(id, &account);
    if (data.account)
        by_id.emplace(app_store::account_id_for_email(data.account->email), &*data.account);
    Json list = Json::array();
    for (const auto& [id, account] : by_id) list.push_back(mailbox_entry(*account));
    return list;
}

std::string registration_fingerprint(std::string_view api_key, const Json& mailboxes) {
    // The key is included so that a change of key alone asks for a new registration with the same
    // mailboxes.
    return platform::crypto::sha256_hex(
        codec::dump(Json::array({std::string(api_key), mailboxes})));
}

Result<void> register_mailbox(const AppState& state, const FeederSeams& seams) {
    ridgenote::Config settings;
    Json mailboxes;
    {
        // Key and mailboxes are copied under one lock, so they belong together; the lock ends with
        // the block, before the state is tried and the service is asked.
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        const app::StoreSlot& slot = *guard;
        if (!slot) return {};
        const records::Data& data = slot->data;
        // Without a service, with AI off or with managed AI there is nothing to register, which is
        // a success and not an error.
        if (!data.ridge_note || data.ai_disabled || data.managed_ai) return {};
        mailboxes = mailbox_list(data);
        settings = *data.ridge_note;
    }
    const std::string fingerprint = registration_fingerprint(settings.api_key.view(), mailboxes);

    // Tried only, and never together with the store lock.
    auto [tried, guard] = state.customer_mail_state->try_lock();
    if (tried != platform::AreaLock<app::CustomerMailState>::TryState::acquired) return {};
    app::CustomerMailState& progress = **guard;
    const Clock::time_point now = seams.now();
    // The pause comes before the fingerprint test, so even a changed key or mailbox waits until 30
    // seconds after the last attempt.
    if (progress.last_registration_attempt &&
        now - *progress.last_registration_attempt < attempt_pause)
        return {};
    // After a confirmation at second 2, an unchanged list is skipped until second 902. A change of
    // key, address or label makes the fingerprints differ and ends that at once.
    if (fingerprint == progress.registration_fingerprint && progress.registered_until &&
        *progress.registered_until > now)
        return {};
    // Noted before the requests, so a failed attempt is also followed by the pause.
    progress.last_registration_attempt = now;

    // The state's guard stays held during the requests; an export pass that tries it meanwhile
    // skips its run.
    auto registered = attempt(state, settings, mailboxes, seams);
    if (!registered.ok()) {
        // Only the error is recorded. The fingerprint and time of an earlier confirmation remain,
        // as does the number of mailboxes last confirmed.
        progress.mailbox_error = registered.error();
        return std::move(registered).take_error();
    }
    progress.mailboxes = *registered;
    progress.registration_fingerprint = fingerprint;
    // Counted from the reply, not from the start of the attempt, hence the second reading of the
    // clock.
    progress.registered_until = seams.now() + registration_validity;
    progress.mailbox_error.reset();
    return {};
}

}  // namespace quill::customer_mail
