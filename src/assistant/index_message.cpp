// Indexing one queued message: the texts to embed and the steps from the fetch to the save.
#include <algorithm>
#include <optional>
#include <utility>

#include "assistant/ai.hpp"
#include "assistant/index_worker.hpp"
#include "assistant/semantic.hpp"
#include "assistant/semantic_service.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "mail/mail_list.hpp"
#include "mail/outlook_auth.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::index_worker {

namespace {

using Json = nlohmann::json;

// Serves for a changed key, semantic search being off and a changed account alike.
constexpr std::string_view settings_changed = "Die Kontokonfiguration hat sich geändert.";

// One character of valid UTF-8: where it starts and how many UTF-16 units it takes.
struct Character {
    // A byte position, so that it can be given to substr directly.
    std::size_t offset;
    std::size_t units;
};

// The first `limit` characters of the text.
std::vector<Character> characters(std::string_view text, std::size_t limit) {
    std::vector<Character> out;
    for (std::size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Continuation bytes start no character; skipping them makes the limit count characters
        // while i runs over bytes.
        if ((b & 0xC0) == 0x80) continue;
        // A lead byte from F0 on starts a four-byte character, which UTF-16 writes as a surrogate
        // pair.
        out.push_back({i, b >= 0xF0 ? 2u : 1u});
    }
    return out;
}

// The text up to its `limit`-th character.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    // One character more than the limit is requested, because its offset is the cut. With limit 2,
    // "aäb" has the offsets 0, 1 and 3, and the first 3 bytes are "aä".
    const auto chars = characters(text, limit + 1);
    return chars.size() > limit ? text.substr(0, chars[limit].offset) : text;
}

// A value that is no object, a missing member and a member of another type all give the empty
// string.
std::string text_member(const Json& value, const char* name) {
    if (!value.is_object()) return {};
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The summary of the stored analysis, at job.analysis.result.summary; empty when missing.
Result<std::string> stored_summary(const AppState& state, const std::string& stable_id,
                                   const SemanticSeams& seams) {
    const Json status = QUILL_TRY(ridgenote_service::kb_status(stable_id, state, seams.kb));
    const Json* at = &status;
    // Walks down by pointer without copying. A missing step means there is no analysis yet and
    // gives an empty summary, not an error; only a failed status query is passed on.
    for (const char* name : {"job", "analysis", "result"}) {
        if (!at->is_object()) return std::string();
        auto it = at->find(name);
        if (it == at->end()) return std::string();
        at = &*it;
    }
    return text_member(*at, "summary");
}

Result<Json> fetch_message(const AppState& state, const records::Task& task,
                           const SemanticSeams& seams) {
    // Held until the return, so token renewal and fetch run under one lock, which is free again
    // before the slow embedding requests.
    auto held = QUILL_TRY(app::lock_area(*state.mail_lock, app::sentences::mail_busy));
    // The renewal takes the store lock inside mail_lock, never the other way round.
    const records::AccountConfig account =
        QUILL_TRY(outlook_auth::refresh_outlook_token(state, seams.outlook));
    const auto mail_dir = QUILL_TRY(mail::account_mail_dir(state));
    const Json payload = {{"folder", task.folder}, {"id", task.id}};
    return mail::run_mail_operation(account, "get", payload, mail_dir, seams.mail);
}

Result<void> save_index(const AppState& state, semantic::Index index) {
    // The key comes first: if it cannot be obtained, nothing is written.
    const auto key = QUILL_TRY(semantic::ensure_search_key(state));
    return semantic::save_search_index(semantic::search_index_path(state), std::move(index), key);
}

}  // namespace

// Cuts the body into overlapping pieces and puts the subject line before each one. An empty body
// gives a single text with only the subject line.
std::vector<std::string> build_texts(std::string_view subject, std::string_view body) {
    std::string subject_line = "Betreff: ";
    subject_line.append(first_characters(subject, subject_characters));
    subject_line += '\n';
    if (body.empty()) return {subject_line};

    // The subtraction is unsigned, so text_budget must stay larger than the longest subject line,
    // whose fixed part alone takes 10 units.
    const std::size_t budget = text_budget - semantic_service::utf16_length(subject_line);
    const std::string_view cut = first_characters(body, max_body_characters);
    const std::vector<Character> chars = characters(cut, max_body_characters);
    const auto offset_of = [&](std::size_t index) {
        // The index one past the last character stands for the end of the text.
        return index < chars.size() ? chars[index].offset : cut.size();
    };
    // Possible for a body made up only of continuation bytes; the loop below needs at least one
    // character.
    if (chars.empty()) return {subject_line};

    std::vector<std::string> texts;
    std::size_t start = 0;
    // With a budget of 10, an overlap of 3 and 20 one-unit characters, the pieces cover 0 to 9, 7
    // to 16 and 14 to 19.
    for (;;) {
        std::size_t end = start;
        std::size_t units = 0;
        while (end < chars.size() && units + chars[end].units <= budget)
            units += chars[end++].units;
        texts.push_back(
            subject_line +
            std::string(cut.substr(chars[start].offset, offset_of(end) - chars[start].offset)));
        // Leaves before the overlap is computed, otherwise a last piece would repeat nothing but
        // the tail.
        if (end >= chars.size()) break;
        // The longest tail of the piece of at most piece_overlap units starts the next one.
        std::size_t tail = end;
        std::size_t tail_units = 0;
        while (tail > start && tail_units + chars[tail - 1].units <= piece_overlap)
            tail_units += chars[--tail].units;
        // Moves on by at least one character even when the overlap would take in the whole piece,
        // so the loop ends.
        start = std::max(start + 1, tail);
    }
    return texts;
}

Result<void> index_message(const AppState& state, records::Task& task,
                           const ridgenote::Config& config, const SemanticSeams& seams) {
    const Json message = QUILL_TRY(fetch_message(state, task, seams));

    const std::string stable_id = text_member(message, "stableId");
    // An empty id means the task has none yet and accepts the fetched one. The id is then kept in
    // the caller's task, even if a later step fails.
    if (!task.stable_id.empty() && task.stable_id != stable_id)
        return fail("Die Nachricht für den Suchindex hat sich geändert.");
    task.stable_id = stable_id;
    const std::string account_id = app_store::account_id_for_email(task.email);
    // A view into config, used again after the requests to detect a changed key.
    const std::string_view api_key = config.api_key.view();
    // A copy to change: the loaded index is shared with the copy in memory, which stays the
    // file's until the save.
    semantic::Index index = QUILL_TRY(semantic::load_search_index(state, api_key))->index();

    const std::string subject = text_member(message, "subject");
    const std::string body = text_member(message, "body");
    // Only subject and body decide whether new vectors are needed; a move to another folder leaves
    // the hash alone.
    const std::string content_hash = platform::crypto::sha256_hex(subject + "\n" + body);
    std::string summary = QUILL_TRY(stored_summary(state, stable_id, seams));

    // Unchanged: the vectors stay, only where the message lies and its summary are renewed.
    const bool unchanged =
        std::any_of(index.entries.begin(), index.entries.end(), [&](const auto& item) {
            const semantic::Document& d = item.second.document;
            return d.account_id == account_id && d.message_id == stable_id &&
                   d.content_hash == content_hash;
        });
    if (unchanged) {
        // A message has one entry per piece, so all of them must get the new place and summary.
        for (auto& [key, entry] : index.entries) {
            semantic::Document& d = entry.document;
            if (d.account_id != account_id || d.message_id != stable_id) continue;
            d.folder = task.folder;
            d.source_id = task.id;
            d.summary = summary;
        }
        return save_index(state, std::move(index));
    }

    const std::vector<std::string> texts = build_texts(subject, body);
    std::vector<semantic::Vector> vectors;
    vectors.reserve(texts.size());
    for (std::size_t at = 0; at < texts.size(); at += semantic_service::max_embedding_texts) {
        // Asked before every batch, so switching AI off stops the remaining requests.
        QUILL_TRY(ai::require_ai_enabled(state));
        const auto last = std::min(texts.size(), at + semantic_service::max_embedding_texts);
        const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                             texts.begin() + static_cast<std::ptrdiff_t>(last));
        auto got = QUILL_TRY(semantic_service::request_embeddings(config, batch, seams.kb));
        // Appending in request order keeps vectors[i] paired with texts[i], on which the piece
        // numbers below rely.
        for (auto& vector : got) vectors.push_back(std::move(vector));
    }

    // The settings, the AI switch and the account may have changed while the requests ran.
    auto now_config = semantic_search::require_semantic_enabled(state);
    if (!now_config || now_config->api_key.view() != api_key)
        return fail(std::string(settings_changed));
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));
    // Otherwise the entries of one account could be saved after the user changed to another.
    if (account.email != task.email) return fail(std::string(settings_changed));
    // Read again because the analysis may have finished while the embeddings were requested.
    summary = QUILL_TRY(stored_summary(state, stable_id, seams));

    // Removes the old pieces first: a message that shrank from five pieces to two would otherwise
    // keep three outdated ones. This changes only the local copy, so a failed insert leaves the
    // saved index as it was.
    semantic::remove_message_entries(index, account_id, stable_id);
    const semantic::Space space = semantic::embedding_space(api_key);
    for (std::size_t piece = 0; piece < vectors.size(); ++piece) {
        // Filled by position, so the order must follow the fields of Document; swapped strings
        // would still compile.
        semantic::Document document{summary,      piece,   account_id,  stable_id,
                                    content_hash, subject, task.folder, task.id};
        QUILL_TRY(
            semantic::index_insert(index, space, std::move(document), std::move(vectors[piece])));
    }
    return save_index(state, std::move(index));
}

}  // namespace quill::index_worker
