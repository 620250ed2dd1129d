// The folder's message list: one page newest first, optionally unread only or matching a search,
// continued by a cursor. Previews the store already holds cost only their flags.
#include "mail/mail_list.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "mail/mail_imap_steps.hpp"
#include "mail/mail_message.hpp"
#include "platform/runtime/parallel.hpp"
#include "profile/json_member.hpp"

namespace quill::mail {

namespace {

using nlohmann::json;

namespace sentence {
constexpr const char* unread_filter = "Ungültiger Ungelesen-Filter.";
constexpr const char* bad_query = "Ungültige Suchanfrage.";
constexpr const char* query_limits =
    "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden.";
constexpr const char* load_failed = "Nachrichten konnten nicht geladen werden.";
constexpr const char* search_failed =
    "Die Serversuche ist fehlgeschlagen. Bei Umlauten unterstützt der Anbieter möglicherweise "
    "keine UTF-8-Suche.";
constexpr const char* undeleted_failed = "Ordnerstand konnte nicht abgeglichen werden.";
constexpr const char* bad_loaded = "Ungültiger Mail-Ladestand.";
constexpr const char* too_many_loaded = "Zu viele vorgeladene Nachrichten.";
}  // namespace sentence

// The code point starting at `offset` and its length; a negative point for broken UTF-8.
std::pair<UChar32, std::size_t> next_point(std::string_view text, std::size_t offset) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(offset);
    UChar32 c;
    U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
    return {c, static_cast<std::size_t>(i) - offset};
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, length] = next_point(text, start);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start += length;
    }
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        auto [c, length] = next_point(text, at);
        at += length;
        if (c < 0 || !u_isUWhiteSpace(c)) end = at;
    }
    return text.substr(start, end - start);
}

// The trimmed search text; nothing for no search.
Result<std::optional<std::string>> read_query(const json& payload) {
    const json* value = find_member(payload, "query");
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(sentence::bad_query);
    std::string_view query = trim(value->get_ref<const std::string&>());
    if (query.empty()) return std::optional<std::string>();
    std::size_t points = 0;
    for (std::size_t at = 0; at < query.size(); ++points) {
        auto [c, length] = next_point(query, at);
        // Broken UTF-8 cannot be searched for either.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return fail(sentence::query_limits);
        at += length;
    }
    if (points > kMaxQueryChars) return fail(sentence::query_limits);
    return std::optional<std::string>(std::string(query));
}

bool has_8bit(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::vector<std::uint32_t> descending(std::vector<std::uint32_t> uids) {
    // Servers answer in ascending order as a rule: turning that around is enough.
    if (std::is_sorted(uids.begin(), uids.end()))
        std::reverse(uids.begin(), uids.end());
    else
        std::sort(uids.begin(), uids.end(), std::greater<>());
    return uids;
}

// A UID list of `_sync`, which only the store step reads: one binary value of 32-bit
// little-endian UIDs, not one JSON number per message of the folder.
json uid_list(const std::vector<std::uint32_t>& uids) {
    std::vector<std::uint8_t> bytes(uids.size() * 4);
    for (std::size_t i = 0; i < uids.size(); ++i) {
        bytes[4 * i] = static_cast<std::uint8_t>(uids[i]);
        bytes[4 * i + 1] = static_cast<std::uint8_t>(uids[i] >> 8);
        bytes[4 * i + 2] = static_cast<std::uint8_t>(uids[i] >> 16);
        bytes[4 * i + 3] = static_cast<std::uint8_t>(uids[i] >> 24);
    }
    return json::binary(std::move(bytes));
}

// The page size that lets a refresh of the first page answer everything the interface shows:
// up to the oldest match it already holds, at least 100 and at most 1,000.
std::size_t widened_page_size(const std::vector<std::uint32_t>& matches, const json& loaded,
                              std::uint32_t validity) {
    std::unordered_set<std::uint32_t> known;
    for (const auto& element : loaded) {
        if (!element.is_string()) continue;
        auto uid = parse_message_id(element.get_ref<const std::string&>(), validity);
        if (uid) known.insert(*uid);
    }
    // The matches run from the newest down: each loaded UID is looked up, not every match.
    std::optional<std::size_t> oldest;
    for (std::uint32_t uid : known) {
        auto after = std::upper_bound(matches.begin(), matches.end(), uid, std::greater<>());
        if (after == matches.begin() || *std::prev(after) != uid) continue;
        const auto at = static_cast<std::size_t>(std::prev(after) - matches.begin());
        oldest = std::max(oldest.value_or(0), at);
    }
    return oldest ? std::clamp(*oldest + 1, kPageSize, kMaxPageSize) : kPageSize;
}

// The page a refresh names by its loaded ids: their validity (that of the first id) and the UIDs
// of the ids that carry it.
struct LoadedPage {
    std::uint32_t validity = 0;
    std::vector<std::uint32_t> uids;
};

std::optional<LoadedPage> loaded_page(const json& loaded) {
    LoadedPage page;
    bool have_validity = false;
    for (const auto& element : loaded) {
        if (!element.is_string()) continue;
        const std::string& text = element.get_ref<const std::string&>();
        if (!have_validity) {
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos) continue;
            const char* end = text.data() + colon;
            auto [at, error] = std::from_chars(text.data(), end, page.validity);
            if (error != std::errc() || at != end) continue;
            have_validity = true;
        }
        if (auto uid = parse_message_id(text, page.validity)) page.uids.push_back(*uid);
    }
    if (page.uids.empty()) return std::nullopt;
    return page;
}

// The loaded ids of a first page as the payload gives them, whatever they hold; a later page
// (a cursor) has none.
const json* first_page_loaded(const json& payload) {
    const json* cursor = find_member(payload, "cursor");
    if (cursor && !cursor->is_null()) return nullptr;
    return find_member(payload, "loadedIds");
}

// What the fetch passes keep per UID: the record, or nothing when the message was skipped.
using Kept = std::map<std::uint32_t, std::optional<json>, std::greater<>>;

// The flags rule of both passes: whether the item is skipped, else its read and starred.
bool skipped(const imap::FetchData& item, bool unread_only) {
    if (item.has_flag("\\Deleted")) return true;
    return unread_only && item.has_flag("\\Seen");
}

// Some servers end a header that has no blank line after it with a lone CR, and send the
// missing text as a lone CR; each such CR is a line end here.
std::string with_lone_cr_as_line_end(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += bytes[i];
        if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) out += '\n';
    }
    return out;
}

// The preview record of a message from its header and the first bytes of its text.
Result<json> preview_from(const imap::FetchData& item, std::uint32_t validity,
                          std::string_view folder) {
    std::string raw = with_lone_cr_as_line_end(*item.body("HEADER")->data);
    if (!raw.ends_with("\r\n\r\n")) raw.append("\r\n");
    if (const imap::FetchBody* text = item.body("TEXT"); text && text->data)
        raw.append(with_lone_cr_as_line_end(*text->data));
    std::string id = message_id_text(validity, *item.uid);
    bool read = item.has_flag("\\Seen");
    bool starred = item.has_flag("\\Flagged");
    // Bytes that make no readable message still give a record: one such message must not end
    // the whole list.
    return message_to_json(raw, id, folder, read, starred, MessageForm::preview);
}

// Builds the previews of one FETCH answer on helper threads while the rest of it is still
// arriving. The outcome is applied in arrival order, so it is the one of building each preview
// on the spot: a later answer for a UID replaces an earlier one, the first failure counts.
class PreviewBuilder {
  public:
    PreviewBuilder(std::uint32_t validity, std::string_view folder)
        : validity_(validity), folder_(folder) {
        const unsigned helpers = platform::runtime::burst_helpers();
        try {
            for (unsigned h = 0; h < helpers; ++h) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer helpers, or none: what is queued is built by the ones running or by finish.
        }
    }
    PreviewBuilder(const PreviewBuilder&) = delete;
    PreviewBuilder& operator=(const PreviewBuilder&) = delete;
    ~PreviewBuilder() { stop(); }

    // A message left out of the list (deleted, or read in an unread-only list).
    void skip(std::uint32_t uid) { push(uid, std::nullopt); }
    void add(std::uint32_t uid, imap::FetchData&& item) { push(uid, std::move(item)); }

    // Every queued preview into `kept`; the first failure in arrival order stops there.
    Result<void> finish(Kept& kept) {
        stop();
        // Whatever no helper took is built here.
        for (Slot& slot : slots_)
            if (slot.item && !slot.built) slot.built = preview_from(*slot.item, validity_, folder_);
        for (Slot& slot : slots_) {
            if (!slot.item) {
                kept[slot.uid] = std::nullopt;
                continue;
            }
            if (!*slot.built) return std::move(*slot.built).take_error();
            kept[slot.uid] = std::move(*slot.built).value();
        }
        return {};
    }

  private:
    struct Slot {
        std::uint32_t uid = 0;
        std::optional<imap::FetchData> item;
        std::optional<Result<json>> built;
    };

    void push(std::uint32_t uid, std::optional<imap::FetchData> item) {
        const bool queued = item.has_value();
        {
            std::lock_guard hold(mutex_);
            slots_.push_back(Slot{uid, std::move(item), std::nullopt});
        }
        if (queued) wake_.notify_one();
    }

    void work() {
        std::unique_lock hold(mutex_);
        for (;;) {
            wake_.wait(hold, [&] { return closed_ || next_ < slots_.size(); });
            while (next_ < slots_.size() && !slots_[next_].item) ++next_;
            if (next_ >= slots_.size()) {
                if (closed_) return;
                continue;
            }
            // A deque keeps its elements in place while others are appended.
            Slot& slot = slots_[next_++];
            hold.unlock();
            Result<json> built = preview_from(*slot.item, validity_, folder_);
            slot.item->bodies.clear();  // the bytes are no longer needed
            hold.lock();
            slot.built = std::move(built);
        }
    }

    void stop() {
        {
            std::lock_guard hold(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    const std::uint32_t validity_;
    const std::string_view folder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Slot> slots_;
    std::size_t next_ = 0;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

Result<std::vector<std::uint32_t>> search_undeleted(imap::Session& session) {
    imap::SearchCriteria criteria;
    criteria.key("UNDELETED");
    return session.uid_search(criteria);
}

PageLookup::PageLookup(const json& payload, PreviewSource previews)
    : previews_(std::move(previews)) {
    // Only well-formed loaded ids name a page; the listing refuses the others.
    const json* loaded = first_page_loaded(payload);
    if (!loaded || !loaded->is_array() || loaded->size() > kMaxLoadedIds) return;
    std::optional<LoadedPage> page = loaded_page(*loaded);
    if (!page) return;
    validity_ = page->validity;
    uids_ = std::move(page->uids);
    try {
        found_ = std::async(std::launch::async, [this] { return previews_(validity_, uids_); });
    } catch (const std::system_error&) {
        // No thread to be had: the listing looks the page up after its search instead.
    }
}

Result<json> list_messages(imap::Session& session, const json& payload, std::string_view folder,
                           const PreviewSource& previews, PageLookup* early) {
    bool unread_only = false;
    if (const json* value = find_member(payload, "unreadOnly")) {
        if (!value->is_boolean()) return fail(sentence::unread_filter);
        unread_only = value->get<bool>();
    }
    // Input is checked before any network work: the query, and the loaded ids of a first page.
    std::optional<std::string> query = QUILL_TRY(read_query(payload));
    const json* cursor = find_member(payload, "cursor");
    const json* loaded = first_page_loaded(payload);
    if (loaded && !loaded->is_array()) return fail(sentence::bad_loaded);
    if (loaded && loaded->size() > kMaxLoadedIds) return fail(sentence::too_many_loaded);

    // A refresh names the page shown: its stored previews are looked up while the server
    // answers, from the start of the request when the caller began the look-up then.
    std::optional<PageLookup> own;
    if (!early) early = &own.emplace(payload, previews);

    const std::uint32_t validity = QUILL_TRY(open_folder(session, folder, /*read_only=*/true));

    imap::SearchCriteria criteria;
    if (query && has_8bit(*query)) criteria.key("CHARSET").key("UTF-8");
    if (unread_only) criteria.key("UNSEEN");
    criteria.key("UNDELETED");
    if (query) criteria.key("TEXT").value(*query);
    auto found = session.uid_search(criteria);
    if (!found) return fail(query ? sentence::search_failed : sentence::load_failed);
    const std::vector<std::uint32_t> matches = descending(std::move(found).value());

    std::vector<std::uint32_t> undeleted_uids;
    if (query || unread_only) {
        auto undeleted = search_undeleted(session);
        if (!undeleted) return fail(sentence::undeleted_failed);
        undeleted_uids = descending(std::move(undeleted).value());
    }
    const std::vector<std::uint32_t>& all = query || unread_only ? undeleted_uids : matches;

    std::optional<std::uint32_t> below;
    if (cursor && cursor->is_string())
        below = QUILL_TRY(parse_message_id(cursor->get_ref<const std::string&>(), validity));
    std::size_t page_size = loaded ? widened_page_size(matches, *loaded, validity) : kPageSize;
    // The page and the one match after it, which tells that there are more.
    std::vector<std::uint32_t> page;
    for (std::uint32_t uid : matches) {
        if (below && uid >= *below) continue;
        page.push_back(uid);
        if (page.size() > page_size) break;
    }
    json next = nullptr;
    if (page.size() > page_size) {
        page.resize(page_size);
        next = message_id_text(validity, page.back());
    }

    json stored = json::object();
    std::vector<std::uint32_t> rest = page;
    if (early->found_.valid()) {
        json found = early->found_.get();
        // A new validity makes every loaded id stale: the look-up starts again for the page.
        if (early->validity_ == validity && found.is_object()) {
            stored = std::move(found);
            const std::unordered_set<std::uint32_t> covered(early->uids_.begin(),
                                                            early->uids_.end());
            std::erase_if(rest, [&](std::uint32_t uid) { return covered.contains(uid); });
        }
    }
    if (!rest.empty()) {
        json more = previews(validity, rest);
        if (more.is_object() && stored.empty())
            stored = std::move(more);
        else if (more.is_object())
            for (auto it = more.begin(); it != more.end(); ++it) stored[it.key()] = std::move(*it);
    }
    std::vector<std::uint32_t> known, unknown;
    for (std::uint32_t uid : page) {
        auto it = stored.is_object() ? stored.find(message_id_text(validity, uid)) : stored.end();
        if (stored.is_object() && it != stored.end() && it->is_object())
            known.push_back(uid);
        else
            unknown.push_back(uid);
    }

    Kept kept;
    // The stored previews the page keeps as they are: the store step need not compare them.
    std::vector<std::uint32_t> from_store;
    if (!known.empty()) {
        const std::unordered_set<std::uint32_t> pass(known.begin(), known.end());
        auto items = session.uid_fetch(imap::uid_set(known), "(UID FLAGS)");
        if (!items) return fail(sentence::load_failed);
        for (const auto& item : *items) {
            // Only answers to this pass count: an unsolicited FETCH names no UID of it or
            // carries no flags.
            if (!item.uid || !pass.contains(*item.uid) || !item.flags) continue;
            const std::string id = message_id_text(validity, *item.uid);
            auto at = kept.find(*item.uid);
            // The stored records move into the page; a later answer for the same UID finds
            // its record where the earlier one left it.
            if (skipped(item, unread_only)) {
                if (at != kept.end() && at->second) stored[id] = std::move(*at->second);
                kept[*item.uid] = std::nullopt;
                continue;
            }
            json record =
                at != kept.end() && at->second ? std::move(*at->second) : std::move(stored[id]);
            record["read"] = item.has_flag("\\Seen");
            record["starred"] = item.has_flag("\\Flagged");
            kept[*item.uid] = std::move(record);
            from_store.push_back(*item.uid);
        }
    }
    if (!unknown.empty()) {
        const std::unordered_set<std::uint32_t> pass(unknown.begin(), unknown.end());
        // The previews are built while the rest of the answer is still on its way.
        PreviewBuilder builder(validity, folder);
        auto fetched = session.uid_fetch_each(
            imap::uid_set(unknown), "(UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)",
            [&](imap::FetchData&& item) {
                if (!item.uid || !pass.contains(*item.uid)) return;
                const imap::FetchBody* header = item.body("HEADER");
                if (!header || !header->data) return;
                const std::uint32_t uid = *item.uid;
                if (skipped(item, unread_only))
                    builder.skip(uid);
                else
                    builder.add(uid, std::move(item));
            });
        auto built = builder.finish(kept);
        if (!fetched) return fail(sentence::load_failed);
        if (!built) return std::move(built).take_error();
    }

    json messages = json::array();
    std::size_t skipped_count = 0;
    for (auto& [uid, record] : kept) {
        if (record)
            messages.push_back(std::move(*record));
        else
            ++skipped_count;
    }
    const std::size_t total = matches.size() > skipped_count ? matches.size() - skipped_count : 0;

    json answer = json::object();
    answer["messages"] = std::move(messages);
    json sync = json{{"all", uid_list(all)}, {"stored", uid_list(from_store)}};
    // Without a filter the selection is the whole folder, which "all" names already.
    if (query || unread_only) sync["selected"] = uid_list(matches);
    answer["_sync"] = std::move(sync);
    answer["total"] = total;
    answer["next"] = std::move(next);
    answer["validity"] = validity;
    answer["completeLoaded"] = true;
    return answer;
}

}  // namespace quill::mail
