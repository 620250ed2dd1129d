#include "mail/conversation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "calendar/calendar.hpp"
#include "mail/mail.hpp"
#include "mail/mail_imap_steps.hpp"
#include "mail/mail_message.hpp"

namespace quill::conversation {

namespace {

bool acceptable(std::string_view candidate) {
    if (candidate.empty() || candidate.size() > 998) return false;
    if (candidate.find('@') == std::string_view::npos) return false;
    return std::all_of(candidate.begin(), candidate.end(), [](char c) {
        return c >= '!' && c <= '~' && c != '"' && c != '<' && c != '>' && c != '\\';
    });
}

namespace imap = platform::imap;
using nlohmann::json;

namespace sentence {
constexpr const char* folder = "Der Mailordner konnte nicht geöffnet werden.";
constexpr const char* no_validity = "Der Mailordner hat keine gültige Kennung.";
constexpr const char* headers = "Der Verlauf konnte nicht geladen werden.";
constexpr const char* gone = "Die Nachricht ist nicht mehr vorhanden.";
constexpr const char* list = "Die Mailordner konnten nicht durchsucht werden.";
}  // namespace sentence

constexpr const char* kHeaderItems = "(UID FLAGS BODY.PEEK[HEADER]<0.65536>)";
constexpr std::size_t kHeaderBytes = 65536;
constexpr std::size_t kKeysPerSearch = 8;

std::string id_text(std::uint32_t validity, std::uint32_t uid) {
    return std::to_string(validity) + ":" + std::to_string(uid);
}

const imap::FetchBody* header_part(const imap::FetchData& data) {
    for (const auto& body : data.bodies) {
        if (!body.data) continue;
        std::string_view section = body.section;
        if (section.size() >= 6 && imap::equal_ignoring_ascii_case(section.substr(0, 6), "HEADER"))
            return &body;
    }
    return nullptr;
}

// Searched first: the opened message's folder, then sent mail, inbox, archive, the rest.
int priority_of(std::string_view role) {
    if (role == "sent") return 1;
    if (role == "inbox") return 2;
    if (role == "archive") return 3;
    return 4;
}

struct Candidate {
    int priority;
    std::string name;
};

// UNDELETED (OR (A1) (OR (A2) (... (An)))) over Message-ID, References and In-Reply-To of each key.
imap::SearchCriteria thread_search(const std::vector<std::string>& keys) {
    static constexpr std::array<const char*, 3> names = {"Message-ID", "References", "In-Reply-To"};
    std::size_t count = keys.size() * names.size();
    imap::SearchCriteria criteria;
    criteria.key("UNDELETED").open();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 < count) criteria.key("OR").open();
        criteria.key("HEADER").key(names[i % names.size()]).value(keys[i / names.size()]);
        if (i + 1 < count) criteria.close().open();
    }
    for (std::size_t i = 1; i < count; ++i) criteria.close();
    return criteria.close();
}

// Unreadable or missing dates sort first.
std::optional<calendar::Instant> moment_of(const json& record) {
    auto it = record.find("date");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return calendar::parse_rfc3339(it->get_ref<const std::string&>());
}

}  // namespace

std::vector<std::string> normalize_message_id(std::string_view value) {
    std::vector<std::string> keys;
    std::size_t open = value.find('<');
    while (open != std::string_view::npos && keys.size() < kMaxKeysPerValue) {
        std::size_t next_open = value.find('<', open + 1);
        std::string_view piece =
            value.substr(open + 1, next_open == std::string_view::npos ? std::string_view::npos
                                                                       : next_open - open - 1);
        std::size_t close = piece.find('>');
        if (close != std::string_view::npos) {
            std::string_view candidate = piece.substr(0, close);
            if (acceptable(candidate)) {
                std::string key = "<" + std::string(candidate) + ">";
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                    keys.push_back(std::move(key));
                }
            }
        }
        open = next_open;
    }
    return keys;
}

std::set<std::string> thread_keys(const json& record) {
    std::set<std::string> keys;
    auto take = [&](const json& value) {
        if (!value.is_string()) return;
        for (auto& key : normalize_message_id(value.get_ref<const std::string&>()))
            keys.insert(std::move(key));
    };
    if (!record.is_object()) return keys;
    if (auto it = record.find("messageId"); it != record.end()) take(*it);
    if (auto it = record.find("inReplyTo"); it != record.end()) take(*it);
    if (auto it = record.find("references"); it != record.end() && it->is_array())
        for (const auto& value : *it) take(value);
    return keys;
}

Result<std::vector<json>> fetch_thread_headers(imap::Session& session,
                                               const std::vector<std::uint32_t>& uids,
                                               std::uint32_t validity, std::string_view folder) {
    std::vector<json> records;
    if (uids.empty()) return records;
    auto fetched = session.uid_fetch(imap::uid_set(uids), kHeaderItems);
    if (!fetched) return fail(sentence::headers);
    for (const auto& data : *fetched) {
        const imap::FetchBody* header = data.uid ? header_part(data) : nullptr;
        if (!header) continue;
        std::string_view bytes = *header->data;
        if (bytes.size() > kHeaderBytes) bytes = bytes.substr(0, kHeaderBytes);
        json record = QUILL_TRY(mail::message_to_json(
            bytes, id_text(validity, *data.uid), folder, data.has_flag("\\Seen"),
            data.has_flag("\\Flagged"), mail::MessageForm::preview));
        record["body"] = "";
        records.push_back(std::move(record));
    }
    return records;
}

Result<json> assemble_conversation(imap::Session& session, std::string_view folder,
                                   std::string_view id, const ThreadLimits& limits,
                                   const Clock& clock) {
    const auto start = clock();
    auto out_of_time = [&] { return clock() - start > limits.budget; };

    auto examined = session.examine(folder);
    if (!examined) return fail(sentence::folder);
    if (!examined->uidvalidity) return fail(sentence::no_validity);
    const std::uint32_t uid = QUILL_TRY(mail::parse_message_id(id, *examined->uidvalidity));
    auto opened = QUILL_TRY(fetch_thread_headers(session, {uid}, *examined->uidvalidity, folder));
    if (opened.empty()) return fail(sentence::gone);
    const json& first = opened.front();
    std::set<std::string> own_keys = thread_keys(first);
    if (own_keys.empty()) return json{{"messages", json::array()}, {"partial", false}};

    auto listed = session.list("", "*");
    if (!listed) return fail(sentence::list);

    bool partial = false;
    std::vector<Candidate> candidates{{0, std::string(folder)}};
    for (const auto& entry : *listed) {
        if (entry.name == folder) continue;
        std::string attributes = entry.attribute_text();
        std::transform(attributes.begin(), attributes.end(), attributes.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (attributes.find("noselect") != std::string::npos) continue;
        std::string role = mail::folder_role(entry.name, entry.attribute_text(), entry.delimiter);
        if (role == "junk" || role == "trash" || role == "drafts") continue;
        candidates.push_back({priority_of(role), entry.name});
    }
    std::stable_sort(
        candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.priority != b.priority ? a.priority < b.priority : a.name < b.name;
        });
    if (candidates.size() > limits.folders) {
        partial = true;
        candidates.resize(limits.folders);
    }

    std::set<std::string> thread_set;
    for (const auto& key : own_keys) {
        if (thread_set.size() == limits.keys) {
            partial = true;
            break;
        }
        thread_set.insert(key);
    }

    std::set<std::pair<std::string, std::string>> visited{
        {std::string(folder), first.value("id", std::string())}};
    std::set<std::string> seen_ids;
    if (auto it = first.find("messageId"); it != first.end() && it->is_string())
        seen_ids.insert(it->get<std::string>());
    std::set<std::string> searched;
    std::vector<json> results;
    std::size_t searches = 0;

    // One round: the keys not searched yet, in every candidate folder. Keys found meanwhile wait
    // for the next round. False when a limit ends the request.
    auto round = [&](const std::vector<std::string>& keys) -> bool {
        for (const auto& candidate : candidates) {
            if (out_of_time()) return false;
            auto state = session.examine(candidate.name);
            if (!state || !state->uidvalidity) {
                partial = true;
                continue;
            }
            const std::uint32_t validity = *state->uidvalidity;
            for (std::size_t at = 0; at < keys.size(); at += kKeysPerSearch) {
                if (searches >= limits.searches || out_of_time()) return false;
                std::vector<std::string> batch(
                    keys.begin() + static_cast<std::ptrdiff_t>(at),
                    keys.begin() +
                        static_cast<std::ptrdiff_t>(std::min(keys.size(), at + kKeysPerSearch)));
                ++searches;
                auto found = session.uid_search(thread_search(batch));
                if (!found) {
                    partial = true;
                    continue;
                }
                std::vector<std::uint32_t> uids;
                for (std::uint32_t u : *found)
                    if (!visited.count({candidate.name, id_text(validity, u)})) uids.push_back(u);
                std::sort(uids.begin(), uids.end(), std::greater<>());
                uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
                if (uids.size() > limits.uids_per_search) {
                    partial = true;
                    uids.resize(limits.uids_per_search);
                }
                auto records = fetch_thread_headers(session, uids, validity, candidate.name);
                if (!records) {
                    partial = true;
                    continue;
                }
                for (auto& record : *records) {
                    std::set<std::string> keys_of = thread_keys(record);
                    bool related = std::any_of(keys_of.begin(), keys_of.end(),
                                               [&](const auto& k) { return thread_set.count(k); });
                    // The server's header search matches substrings; only a real key counts.
                    if (!related) continue;
                    visited.insert({candidate.name, record.value("id", std::string())});
                    for (const auto& key : keys_of) {
                        if (thread_set.count(key)) continue;
                        if (thread_set.size() >= limits.keys) {
                            partial = true;
                            continue;
                        }
                        thread_set.insert(key);
                    }
                    auto message_id = record.find("messageId");
                    if (message_id != record.end() && message_id->is_string()) {
                        if (seen_ids.count(message_id->get<std::string>())) continue;
                        seen_ids.insert(message_id->get<std::string>());
                    }
                    if (results.size() >= limits.messages) return false;
                    results.push_back(std::move(record));
                }
            }
        }
        return true;
    };

    for (;;) {
        std::vector<std::string> keys;
        for (const auto& key : thread_set)
            if (!searched.count(key)) keys.push_back(key);
        if (keys.empty()) break;
        searched.insert(keys.begin(), keys.end());
        if (!round(keys)) {
            partial = true;
            break;
        }
    }

    std::vector<std::pair<std::optional<calendar::Instant>, std::size_t>> order;
    for (std::size_t i = 0; i < results.size(); ++i) order.emplace_back(moment_of(results[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    json messages = json::array();
    for (const auto& [moment, index] : order) messages.push_back(std::move(results[index]));
    return json{{"messages", std::move(messages)}, {"partial", partial}};
}

}  // namespace quill::conversation
