// The records of the encrypted profile and their JSON forms: the profile record Data and its member
// records (accounts and tokens, assistant and knowledge-service settings, analysis jobs, index
// queue and cursors, calendar sources, contacts), the Microsoft sign-in request, the profile
// snapshot and the thread message. Every record is declared once for the codec; the forms below
// are the only JSON writers and readers of these records in the program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/record_codec.hpp"

#ifndef QUILL_DEFAULT_AI_BASE_URL
// The build setting for the assistant's default server: a public vendor's OpenAI-compatible API.
#define QUILL_DEFAULT_AI_BASE_URL "https://api.openai.com/v1"
#endif

namespace quill::records {

using Json = nlohmann::json;
using platform::crypto::SecretString;

// ---------------------------------------------------------------------------------------------
// Mail accounts

// The Microsoft token set of an account.
struct Tokens {
    std::string client_id;
    std::string tenant;
    SecretString access_token;
    // Also marks the state of the set: store_update_account_tokens replaces stored tokens only
    // while this value still equals the refresh token the caller used.
    SecretString refresh_token;
    std::int64_t expires_at = 0;  // seconds since 1970 UTC

    bool operator==(const Tokens&) const = default;
};

// One mail account.
struct AccountConfig {
    std::string name;
    // A token update finds the account by an ID made from this address and then compares the
    // address itself as well, so a different spelling with the same ID is refused there.
    std::string email;
    std::string username;
    SecretString password;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_username;
    SecretString smtp_password;
    // Empty for an account without a Microsoft token set; a token update for such an account is
    // refused instead of filling it in.
    std::optional<Tokens> oauth;

    bool operator==(const AccountConfig&) const = default;
};

// The argument that starts a Microsoft device-code sign-in; read, never stored.
struct Login {
    std::string client_id;
    std::string tenant;
    std::string email;
    std::string name;
    bool personal = false;

    bool operator==(const Login&) const = default;
};

// The five members are required and unknown ones are refused. A further required member would make
// stored token sets without it unreadable, so an addition needs a default.
constexpr auto codec_form(codec::Tag<Tokens>) {
    using namespace codec;
    return record("Tokens", refuse_unknown, required("clientId", &Tokens::client_id),
                  required("tenant", &Tokens::tenant),
                  required("accessToken", &Tokens::access_token),
                  required("refreshToken", &Tokens::refresh_token),
                  required("expiresAt", &Tokens::expires_at));
}

// Serves the stored profile and the "config" member of a payload alike, so a change here alters
// what both may hold. The SMTP login and the token set may be missing; the first eight members may
// not.
constexpr auto codec_form(codec::Tag<AccountConfig>) {
    using namespace codec;
    using A = AccountConfig;
    return record("AccountConfig", skip_unknown, required("name", &A::name),
                  required("email", &A::email), required("username", &A::username),
                  required("password", &A::password), required("imapHost", &A::imap_host),
                  required("imapPort", &A::imap_port), required("smtpHost", &A::smtp_host),
                  required("smtpPort", &A::smtp_port), defaulted("smtpUsername", &A::smtp_username),
                  defaulted("smtpPassword", &A::smtp_password), defaulted("oauth", &A::oauth));
}

constexpr auto codec_form(codec::Tag<Login>) {
    using namespace codec;
    return record("Login", refuse_unknown, required("clientId", &Login::client_id),
                  required("tenant", &Login::tenant), required("email", &Login::email),
                  required("name", &Login::name), defaulted("personal", &Login::personal));
}

// ---------------------------------------------------------------------------------------------
// Writing assistant settings

enum class Protocol { responses, chat_completions };

// The words are the stored form, independent of the C++ names: chat_completions is written with a
// hyphen. Renaming an enumerator leaves profiles readable, changing a word does not.
constexpr auto codec_form(codec::Tag<Protocol>) {
    return codec::enumeration(codec::variant(Protocol::responses, "responses"),
                              codec::variant(Protocol::chat_completions, "chat-completions"));
}

// Views a string literal, which lives as long as the program, so no copy is needed. Another build
// setting changes the default but not addresses already stored.
inline constexpr std::string_view default_ai_base_url = QUILL_DEFAULT_AI_BASE_URL;

// The initialisers of base_url, protocol and anonymous must agree with the defaults in the form
// below: one set applies to a record built in code, the other to a key missing in JSON.
struct AiConfig {
    std::string base_url{default_ai_base_url};
    Protocol protocol = Protocol::responses;
    bool anonymous = false;
    SecretString api_key;
    std::string model;
    std::vector<std::string> examples;

    bool operator==(const AiConfig&) const = default;
};

constexpr auto codec_form(codec::Tag<AiConfig>) {
    using namespace codec;
    // The default of "baseUrl" is a function because this form is constexpr, and a std::string
    // that owns heap memory cannot outlive constant evaluation.
    return record(
        "AiConfig", skip_unknown,
        defaulted("baseUrl", &AiConfig::base_url, [] { return std::string(default_ai_base_url); }),
        defaulted("protocol", &AiConfig::protocol, Protocol::responses),
        defaulted("anonymous", &AiConfig::anonymous), required("apiKey", &AiConfig::api_key),
        required("model", &AiConfig::model), required("examples", &AiConfig::examples));
}

// ---------------------------------------------------------------------------------------------
// Analysis jobs of the knowledge service

struct Classification {
    bool submitted = false;
    std::string idempotency_key;
    std::optional<Json> pending_payload;
    std::optional<Json> analysis;
    std::optional<std::string> error;

    bool operator==(const Classification&) const = default;
};

struct Job {
    std::optional<Classification> mail_kind;
    bool automatic = false;
    std::vector<std::string> source_refs;
    std::string fingerprint;
    std::string idempotency_key;
    std::string account_id;
    std::string message_id;
    std::string title;
    std::vector<std::string> category_ids;
    std::optional<Json> analysis;
    bool exclude_from_knowledge = false;

    bool operator==(const Job&) const = default;
};

// Only the idempotency key must be present: {"idempotencyKey":"k1"} reads as not submitted, with
// no payload, analysis or error.
constexpr auto codec_form(codec::Tag<Classification>) {
    using namespace codec;
    using C = Classification;
    return record("Classification", skip_unknown, defaulted("submitted", &C::submitted),
                  required("idempotencyKey", &C::idempotency_key),
                  optional("pendingPayload", &C::pending_payload),
                  optional("analysis", &C::analysis), optional("error", &C::error));
}

constexpr auto codec_form(codec::Tag<Job>) {
    using namespace codec;
    // An empty mail_kind drops its key from the text, and a missing key reads back as empty, so
    // the round trip keeps the value. "analysis" has no such omit rule.
    return record(
        "Job", skip_unknown,
        defaulted("mailKind", &Job::mail_kind)
            .omit_if([](const std::optional<Classification>& kind) { return !kind; }),
        defaulted("automatic", &Job::automatic), defaulted("sourceRefs", &Job::source_refs),
        required("fingerprint", &Job::fingerprint),
        required("idempotencyKey", &Job::idempotency_key), required("accountId", &Job::account_id),
        required("messageId", &Job::message_id), required("title", &Job::title),
        required("categoryIds", &Job::category_ids), optional("analysis", &Job::analysis),
        defaulted("excludeFromKnowledge", &Job::exclude_from_knowledge));
}

// ---------------------------------------------------------------------------------------------
// Index queue and cursors

struct Task {
    // An IMAP UID names a message only within its folder and UIDVALIDITY, so email, folder and id
    // are needed together to find one; "7:42" means UID 42 under validity 7.
    std::string email;
    std::string folder;
    std::string id;  // "<uidvalidity>:<uid>"
    std::string stable_id;

    bool operator==(const Task&) const = default;
};

struct Failure {
    Task task;
    std::string error;

    bool operator==(const Failure&) const = default;
};

struct Cursor {
    // IMAP gives both numbers as non-zero 32-bit values, so the default 0 and 0 stands for no
    // message. The two must be replaced together: once a folder moves from validity 5 to 6, UID
    // 100 may be another message.
    std::uint32_t validity = 0;
    std::uint32_t uid = 0;

    bool operator==(const Cursor&) const = default;
};

using CursorMap = std::map<std::string, Cursor>;

constexpr auto codec_form(codec::Tag<Task>) {
    using namespace codec;
    return record("Task", skip_unknown, required("email", &Task::email),
                  required("folder", &Task::folder), required("id", &Task::id),
                  required("stable_id", &Task::stable_id));
}

constexpr auto codec_form(codec::Tag<Failure>) {
    using namespace codec;
    return record("Failure", skip_unknown, required("task", &Failure::task),
                  required("error", &Failure::error));
}

constexpr auto codec_form(codec::Tag<Cursor>) {
    using namespace codec;
    return record("Cursor", skip_unknown, required("validity", &Cursor::validity),
                  required("uid", &Cursor::uid));
}

// ---------------------------------------------------------------------------------------------
// Calendar sources and contacts

struct Source {
    // The identity of a source: adding one whose ID is already in the list replaces the older
    // entry, and renaming and removing search by it.
    std::string id;
    std::string name;
    std::string url;
    std::string kind;  // "caldav" or "ical"
    std::string username;
    SecretString password;

    bool operator==(const Source&) const = default;
};

constexpr auto codec_form(codec::Tag<Source>) {
    using namespace codec;
    // A source without a login may leave out username and password, which then read as empty.
    return record("Source", refuse_unknown, required("id", &Source::id),
                  required("name", &Source::name), required("url", &Source::url),
                  required("kind", &Source::kind), defaulted("username", &Source::username),
                  defaulted("password", &Source::password));
}

struct Contact {
    std::string id;
    std::string name;
    std::string email;
    std::string phone;
    std::string notes;

    bool operator==(const Contact&) const = default;
};

constexpr auto codec_form(codec::Tag<Contact>) {
    using namespace codec;
    return record("Contact", refuse_unknown, required("id", &Contact::id),
                  required("name", &Contact::name), required("email", &Contact::email),
                  defaulted("phone", &Contact::phone), defaulted("notes", &Contact::notes));
}

// The address book as a JSON array value (members of each object then in byte order).
Json contact_to_value(const std::vector<Contact>& contacts);

// ---------------------------------------------------------------------------------------------
// Snapshot and thread message

struct Snapshot {
    std::uint8_t version = 1;
    // Held as JSON, not as Data, so a snapshot can be hashed without the profile's own form;
    // read_data makes the conversion. nlohmann::json keeps object keys sorted, so the order of
    // insertion does not reach the fingerprint.
    Json credentials;
    Json calendar;

    bool operator==(const Snapshot&) const = default;
};

constexpr auto codec_form(codec::Tag<Snapshot>) {
    using namespace codec;
    // Member names and their order enter the fingerprint, so renaming, reordering or adding a
    // member gives the same content a different fingerprint, which no longer matches earlier ones.
    return record("Snapshot", refuse_unknown, required("version", &Snapshot::version),
                  required("credentials", &Snapshot::credentials),
                  required("calendar", &Snapshot::calendar));
}

// 64 lower-case hexadecimal digits of the SHA-256 of the snapshot's compact text
// {"version":…,"credentials":…,"calendar":…}; equal content gives equal fingerprints.
std::string snapshot_fingerprint(const Snapshot& snapshot);

struct ThreadMessage {
    std::string from;
    std::string text;
    std::optional<std::string> sent_at;

    bool operator==(const ThreadMessage&) const = default;
};

constexpr auto codec_form(codec::Tag<ThreadMessage>) {
    using namespace codec;
    // A message without a time is written without "sentAt", not with null: from "A" and text "Hi"
    // give {"from":"A","text":"Hi"}.
    return record("ThreadMessage", refuse_unknown, required("from", &ThreadMessage::from),
                  required("text", &ThreadMessage::text),
                  optional("sentAt", &ThreadMessage::sent_at)
                      .omit_if([](const std::optional<std::string>& at) { return !at; }));
}

}  // namespace quill::records

// ---------------------------------------------------------------------------------------------
// Knowledge-service settings

namespace quill::ridgenote {

struct Category {
    std::string id;
    std::string name;
    std::string description;

    bool operator==(const Category&) const = default;
};

struct Config {
    bool knowledge_storage = false;
    bool customer_mail_sync = false;
    // Must stay equal to the default in the form below, because "classifyMail" is left out of the
    // text when true and a reader then relies on that default.
    bool classify_mail = true;
    bool automatic_summaries = true;
    platform::crypto::SecretString api_key;
    std::vector<Category> categories;
    std::optional<std::string> fallback_category_id;
    std::string reply_style;
    bool use_knowledge = false;
    std::string model;
    // Set at run time from what the service reports; never read or written as JSON.
    bool knowledge_export_allowed = false;

    // Also compares knowledge_export_allowed, which JSON does not carry: a config with the flag on
    // differs from its own copy read back from text, where the flag is false.
    bool operator==(const Config&) const = default;
};

constexpr auto codec_form(codec::Tag<Category>) {
    using namespace codec;
    return record("Category", refuse_unknown, required("id", &Category::id),
                  required("name", &Category::name),
                  defaulted("description", &Category::description));
}

constexpr auto codec_form(codec::Tag<Config>) {
    using namespace codec;
    // An omit rule may drop only the value that the default restores: false for knowledgeStorage
    // and customerMailSync, true for classifyMail. A default Config thus writes none of these
    // three and reads back with the same switches. Unknown keys are refused, so a text with a key
    // for knowledge_export_allowed does not load.
    return record(
        "Config", refuse_unknown,
        defaulted("knowledgeStorage", &Config::knowledge_storage).omit_if([](bool on) {
            return !on;
        }),
        defaulted("customerMailSync", &Config::customer_mail_sync).omit_if([](bool on) {
            return !on;
        }),
        defaulted("classifyMail", &Config::classify_mail, true).omit_if([](bool on) { return on; }),
        defaulted("automaticSummaries", &Config::automatic_summaries, true),
        required("apiKey", &Config::api_key), required("categories", &Config::categories),
        optional("fallbackCategoryId", &Config::fallback_category_id),
        required("replyStyle", &Config::reply_style),
        defaulted("useKnowledge", &Config::use_knowledge), defaulted("model", &Config::model));
}

// The categories as a JSON array of {"id","name","description"} objects, in list order.
Result<nlohmann::json> category_to_json(const std::vector<Category>& categories);

}  // namespace quill::ridgenote

// ---------------------------------------------------------------------------------------------
// The profile record

namespace quill::records {

struct Data {
    std::map<std::string, Json> ui_preferences;
    std::vector<Contact> address_book;
    std::vector<Source> calendars;
    SecretString search_key;
    SecretString mail_cache_key;
    std::vector<Task> embedding_pending;
    std::vector<Failure> embedding_failures;
    // Stored as the opposite of the payload's "enabled", so the default false means that the
    // assistant is not switched off.
    bool ai_disabled = false;
    // Chooses the list that store_add_ai_example extends: managed_ai_examples when true, otherwise
    // the examples of ai.
    bool managed_ai = false;
    std::vector<std::string> managed_ai_examples;
    std::optional<Json> cloud;
    CursorMap customer_mail_cursors;
    CursorMap incoming_cursors;
    // The older place for a single account, beside the map. store_update_account_tokens migrates
    // it before searching the map and writes new tokens here too when the ID matches, so the two
    // copies do not drift apart.
    std::optional<AccountConfig> account;
    std::map<std::string, AccountConfig> accounts;
    std::optional<AiConfig> ai;
    std::optional<ridgenote::Config> ridge_note;
    std::vector<Job> ridge_note_jobs;
    std::set<std::string> knowledge_exclusions;
    std::set<std::string> auto_summary_suppressed;

    bool operator==(const Data&) const = default;
};

constexpr auto codec_form(codec::Tag<Data>) {
    using namespace codec;
    using D = Data;
    // No member is required: {} reads as a default Data, and a profile without newer members still
    // loads. Skipped unknown keys have no place in Data, so the next write drops them. This
    // tolerance ends at the top level: contacts, sources, token sets and ridge_note refuse unknown
    // keys by their own forms.
    return record(
        "Data", skip_unknown, defaulted("ui_preferences", &D::ui_preferences),
        defaulted("address_book", &D::address_book), defaulted("calendars", &D::calendars),
        defaulted("search_key", &D::search_key), defaulted("mail_cache_key", &D::mail_cache_key),
        defaulted("embedding_pending", &D::embedding_pending),
        defaulted("embedding_failures", &D::embedding_failures),
        defaulted("ai_disabled", &D::ai_disabled), defaulted("managed_ai", &D::managed_ai),
        defaulted("managed_ai_examples", &D::managed_ai_examples), defaulted("cloud", &D::cloud),
        defaulted("customer_mail_cursors", &D::customer_mail_cursors),
        defaulted("incoming_cursors", &D::incoming_cursors), optional("account", &D::account),
        defaulted("accounts", &D::accounts), optional("ai", &D::ai),
        defaulted("ridge_note", &D::ridge_note), defaulted("ridge_note_jobs", &D::ridge_note_jobs),
        defaulted("knowledge_exclusions", &D::knowledge_exclusions),
        defaulted("auto_summary_suppressed", &D::auto_summary_suppressed));
}

// The decrypted plaintext of the app store; only whitespace may follow the record.
Result<Data> read_data_json(std::string_view text);
// A profile held as a JSON value (the credentials of a snapshot); the value is taken over.
Result<Data> read_data(Json&& value);
// Compact JSON text in member order, into a zeroing buffer because it carries the secrets.
platform::crypto::SecretBytes write_data_json(const Data& data);

// An object value as a map from key to JSON value; anything else is the codec's type error.
Result<std::map<std::string, Json>> read_json_object_map(Json&& value);

}  // namespace quill::records
