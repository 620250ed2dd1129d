// The knowledge service as the rest of the program meets it: the settings in force for one
// request. Every operation that hands mail to the service starts with `kb_capabilities`.
#pragma once

#include "knowledge/ridgenote.hpp"
#include "platform/result.hpp"
#include "profile/lib_state.hpp"
#include "profile/records.hpp"

namespace quill::ridgenote_service {

using lib::AppState;
using ridgenote::Config;
using ridgenote::KbSeams;

// A copy of the stored settings in which `knowledge_export_allowed` says whether the service lets
// this key store mail in the user's knowledge, and `use_knowledge` is off unless it does. With
// knowledge storage off the service is not asked. A positive answer is remembered for the whole
// process, under the SHA-256 of the key, for less than 30 seconds; a failed or unexpected answer
// is no error, only "not allowed", and is never remembered.
// Fails with "App-Speicher ist gesperrt." or "Bitte Ridgenote zuerst einrichten.". The store lock
// is held only while the settings are copied, never during the request.
Result<Config> kb_capabilities(const AppState& state, const KbSeams& seams = {});

}  // namespace quill::ridgenote_service
