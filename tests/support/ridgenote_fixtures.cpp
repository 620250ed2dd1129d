/*
 * Builds fixed, repeatable test data for the knowledge-service client: keys, settings, mails,
 * profiles and a finished analysis result. The number passed in makes keys and mails distinct yet
 * predictable. A test normally feeds kb_settings() into kb_profile(), installs the profile with
 * put_profile() and reads the store's state back with held_profile().
 */
#include "support/ridgenote_fixtures.hpp"

#include <cstdio>
#include <memory>

#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "support/command_harness.hpp"

namespace quill::test {

namespace {

// 48 times 'a' plus 16 zero-padded hex digits make 64; the buffer's 17th byte is for the
// terminator. 255 ends in "00ff", so the ending is n in hexadecimal, not decimal.
std::string hex64(unsigned n) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", n);
    return std::string(48, 'a') + digits;
}

}  // namespace

std::string mail_key(unsigned n) {
    return std::string(ridgenote::mail_key_prefix) + hex64(n);
}

// Fields not set here keep the defaults of Config, so a changed default changes these settings
// too.
ridgenote::Config kb_settings(std::string_view key) {
    ridgenote::Config c;
    c.api_key = platform::crypto::SecretString(key);
    c.categories = {{"rechnung", "Rechnungen", "Rechnungen und Mahnungen"},
                    {"termin", "Termine", ""}};
    c.reply_style = "neutral";
    return c;
}

ridgenote::MailInput sample_mail(unsigned n) {
    ridgenote::MailInput m;
    m.stable_id = hex64(n);
    m.subject = "Rechnung " + std::to_string(n);
    m.from = "kunde@beispiel.de";
    m.to = {"anna@beispiel.de"};
    m.received_at = "2024-05-02T09:30:00+02:00";
    m.text = "Guten Tag, anbei die Rechnung " + std::to_string(n) + ".";
    return m;
}

records::Data kb_profile(std::string_view email, const ridgenote::Config& settings) {
    records::Data d;
    d.account = plain_account(std::string(email));
    // Needs the account set above, which it carries into the account map.
    mail::migrate_legacy_account(d);  // as every unlocked profile is
    d.ridge_note = settings;
    return d;
}

// Replaces the whole store object instead of editing it, so code still holding the earlier shared
// pointer keeps its old data. The right side is evaluated first, so the lock is taken only for the
// assignment.
void put_profile(const app::AppState& state, records::Data data) {
    **state.store->lock() =
        std::make_shared<const app_store::UnlockedStore>(app_store::UnlockedStore{
            std::move(data), platform::crypto::SecretString(profile_password)});
}

records::Data held_profile(const app::AppState& state) {
    // Copied while the temporary lock is still held; changes to the copy do not reach the store.
    return (**state.store->lock())->data;
}

// The category is taken as given; "rechnung" or "termin" match kb_settings().
nlohmann::json completed_result(std::string_view category_id) {
    return {{"categoryId", category_id}, {"needsReview", true},  {"summary", "Eine Rechnung."},
            {"replyDraft", "Danke."},    {"priority", "normal"}, {"actionRequired", false}};
}

}  // namespace quill::test
