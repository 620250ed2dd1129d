// Settings, mails and profiles for the tests of the knowledge-service client.
//
//   app::AppState state = app::create_app_state(dir.path());
//   test::put_profile(state, test::kb_profile("anna@beispiel.de", test::kb_settings(key)));
//   auto view = ridgenote_service::kb_analyze(test::sample_mail(1), state, fake->seams());
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/ridgenote.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::test {

// A Mail-API-Key of the service's form: the prefix and 64 hexadecimal digits ending in `n`.
std::string mail_key(unsigned n);

// Categories "rechnung" and "termin" (in this order), reply style "neutral", both switches of the
// analysis on (classifyMail and automaticSummaries), knowledge storage off.
ridgenote::Config kb_settings(std::string_view key);

// A mail whose stable id is 64 hexadecimal digits ending in `n`, with subject, addresses and a
// short text; not automatic, excluded from knowledge (the reader's default).
ridgenote::MailInput sample_mail(unsigned n);

// A profile holding the one active account of `email` (also in the account map) and the
// settings.
records::Data kb_profile(std::string_view email, const ridgenote::Config& settings);

// Puts the profile into the store as unlocked with `profile_password`; no file is written.
void put_profile(const app::AppState& state, records::Data data);
// The profile the store holds now (the state must be unlocked).
records::Data held_profile(const app::AppState& state);

// A completed analysis result that the reply check accepts.
nlohmann::json completed_result(std::string_view category_id);

}  // namespace quill::test
