/*
 * Works out, entry by entry, what the device and the server should each hold after their two
 * copies of a profile meet. Lists are first checked and indexed by key, then the entries of both
 * bases and both sides are lined up under each key, and one decision picks a side's entry, drops
 * it or reports a conflict. The profile functions apply this to each keyed list, then to the
 * events, and derive the legacy account last because it is read from the merged accounts. The
 * indexes point into the input lists, which must stay alive until the entries are copied out.
 */
#include "cloud/cloud_merge.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "profile/account_id.hpp"
#include "profile/record_codec.hpp"

namespace quill::cloud_merge {

namespace {

constexpr const char* kInvalidMapList = "Ungültige Postfachliste.";
constexpr const char* kInvalidArrayList = "Ungültige Profilliste.";
constexpr const char* kMissingKey = "Ein Profil-Eintrag hat keine eindeutige Kennung.";
constexpr const char* kDuplicateKey = "Doppelte Profilkennung.";
constexpr const char* kEntryConflict =
    "Derselbe Eintrag wurde gleichzeitig geändert. Die bestehenden Daten bleiben erhalten.";
constexpr const char* kSettingConflict =
    "Eine Profileinstellung wurde gleichzeitig geändert. Wähle im Quillmarch-Konto die "
    "gewünschte Konfliktauflösung.";
constexpr const char* kInvalidProfile = "Ungültiges Profil.";
constexpr const char* kSupplementConflict =
    "Ein vorhandener Postfach-, Kontakt- oder Kalendereintrag unterscheidet sich zwischen Gerät "
    "und Server. Ohne früheren Vergleichsstand ist eine automatische Konfliktauflösung nicht "
    "möglich. Bitte im Quillmarch-Konto den gewünschten Stand wählen; beide Fassungen bleiben "
    "erhalten.";

// ---------------------------------------------------------------------------------------------
// Equality

enum class Kind { null, boolean, non_negative, negative, floating, string, array, object, other };

// Sorts numbers by sign and form rather than by storage type, so a signed 5 and an unsigned 5 land
// in the same kind and can be equal, while 5 and 5.0 cannot.
Kind kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return Kind::null;
        case Json::value_t::boolean:
            return Kind::boolean;
        case Json::value_t::number_unsigned:
            return Kind::non_negative;
        case Json::value_t::number_integer:
            // A value built in code as a signed integer may still be non-negative.
            return v.get<std::int64_t>() < 0 ? Kind::negative : Kind::non_negative;
        case Json::value_t::number_float:
            return Kind::floating;
        case Json::value_t::string:
            return Kind::string;
        case Json::value_t::array:
            return Kind::array;
        case Json::value_t::object:
            return Kind::object;
        default:
            return Kind::other;
    }
}

// Call this only for values that kind_of reports as non_negative: a negative number would wrap to
// a huge one in the cast.
std::uint64_t non_negative_value(const Json& v) {
    return v.is_number_unsigned() ? v.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// ---------------------------------------------------------------------------------------------
// Keyed lists

// Key to the entry inside the list it was read from; the list must outlive the index.
using RefIndex = std::map<std::string_view, const Json*>;

// Checks the whole list while indexing it, so one bad entry fails the call. Map form checks only
// that the list is an object, as its keys are unique already; array form also refuses entries that
// are no object, lack a non-empty string key or repeat a key.
Result<RefIndex> index_refs(const Json& list, std::optional<std::string_view> key_member) {
    RefIndex index;
    if (!key_member) {
        if (!list.is_object()) return fail(kInvalidMapList);
        // Object members come in key order, so each one belongs at the end of the index and the
        // hint avoids a search.
        for (auto it = list.begin(); it != list.end(); ++it)
            index.emplace_hint(index.end(), std::string_view(it.key()), &*it);
        return index;
    }
    if (!list.is_array()) return fail(kInvalidArrayList);
    const std::string key(*key_member);
    for (const Json& item : list) {
        if (!item.is_object()) return fail(kMissingKey);
        auto found = item.find(key);
        if (found == item.end() || !found->is_string() ||
            found->get_ref<const std::string&>().empty())
            return fail(kMissingKey);
        // A second entry under the same key is an error rather than an overwrite, because silently
        // keeping one of them would lose the other.
        if (!index.emplace(found->get_ref<const std::string&>(), &item).second)
            return fail(kDuplicateKey);
    }
    return index;
}

// A list of the input's form from entries in key order.
class ListBuilder {
  public:
    // The size is only an upper bound for the reservation; entries dropped in a merge leave the
    // list shorter.
    ListBuilder(bool array_form, std::size_t size)
        : value_(array_form ? Json::array() : Json::object()), array_form_(array_form) {
        if (array_form) value_.get_ref<Json::array_t&>().reserve(size);
    }

    // Array form ignores the key, since the entry carries it as a member. Map form would keep the
    // first entry on a repeated key, but callers add each key once.
    void add(std::string_view key, const Json& entry) {
        if (array_form_)
            value_.push_back(entry);
        else
            value_.emplace(std::string(key), entry);
    }
    // Moves the list out, so call it once, after the last add.
    Json take() { return std::move(value_); }

  private:
    Json value_;
    bool array_form_;
};

// ---------------------------------------------------------------------------------------------
// Profile members

const Json& empty_object() {
    static const Json value = Json::object();
    return value;
}

const Json& empty_array() {
    static const Json value = Json::array();
    return value;
}

// The member of a credentials value; none when it is missing or the credentials is no object.
const Json* member_of(const Json& credentials, const std::string& name) {
    if (!credentials.is_object()) return nullptr;
    auto it = credentials.find(name);
    return it == credentials.end() ? nullptr : &*it;
}

// No key means map form, an object whose member names are the keys; otherwise the list is an array
// and the key names the identifying member of each entry.
struct ProfileList {
    const char* name;
    std::optional<std::string_view> key;
    const char* label;
    bool three_way_only;  // connections mode keeps each side's own
};

// The keyed lists of the three-way merge, with the labels their failures carry.
constexpr ProfileList kMergedLists[] = {
    {"accounts", std::nullopt, "Postfächer", false},
    {"address_book", "id", "Adressbuch", true},
    {"calendars", "id", "Kalenderverbindungen", false},
    {"ridge_note_jobs", "idempotencyKey", "KI-Analysen", true},
    {"ui_preferences", std::nullopt, "KI-Analysen", false},
};

// The keyed lists of the join without bases, in the order they are joined.
constexpr ProfileList kJoinedLists[] = {
    {"accounts", std::nullopt, "", false},       {"calendars", "id", "", false},
    {"address_book", "id", "", false},           {"ridge_note_jobs", "idempotencyKey", "", false},
    {"ui_preferences", std::nullopt, "", false},
};

constexpr const char* kStringSets[] = {"knowledge_exclusions", "auto_summary_suppressed"};

// Null means the member is no keyed list and has to be handled as a string set or as a single
// value.
const ProfileList* merged_list(std::string_view name) {
    for (const ProfileList& list : kMergedLists)
        if (name == list.name) return &list;
    return nullptr;
}

// Tests the two elements by index, so a name added to kStringSets must be added here as well, or
// merge_profile would treat it as a single value.
bool is_string_set(std::string_view name) {
    return name == kStringSets[0] || name == kStringSets[1];
}

// Puts the list's name before the message, as in "Postfächer: Doppelte Profilkennung."
Error labelled(std::string_view label, Error error) {
    return fail(std::string(label) + ": " + error.message);
}

// Local items in their order, then the remote items not yet collected, sorted by their compact
// text. The bases play no part, so an item removed on one side comes back from the other.
Json union_of_items(const Json* local, const Json* remote) {
    // Repeats within the local list survive, as only remote items are tested: local ["b","a","a"]
    // with remote ["c","a"] gives ["a","a","b","c"].
    std::vector<const Json*> items;
    std::unordered_set<std::string_view> strings;  // the string items collected, by bytes
    std::vector<const Json*> others;               // the rest, compared one by one
    // Strings are looked up by hash; other items need a scan with json_equal, so 1 and 1.0 are
    // both kept.
    auto seen = [&](const Json& item) {
        if (item.is_string()) return strings.count(item.get_ref<const std::string&>()) > 0;
        return std::any_of(others.begin(), others.end(),
                           [&](const Json* other) { return json_equal(*other, item); });
    };
    auto collect = [&](const Json& item) {
        items.push_back(&item);
        if (item.is_string())
            strings.insert(item.get_ref<const std::string&>());
        else
            others.push_back(&item);
    };
    // A side that is missing or no array adds nothing instead of failing the merge.
    if (local && local->is_array())
        for (const Json& item : *local) collect(item);
    if (remote && remote->is_array())
        for (const Json& item : *remote)
            if (!seen(item)) collect(item);

    std::vector<std::pair<std::string, const Json*>> sorted;
    sorted.reserve(items.size());
    for (const Json* item : items) sorted.emplace_back(codec::dump(*item), item);
    // The order is that of the text, not of the value, so the number 10 comes before 9. Sorting
    // makes the result independent of the order in which the sides listed their items.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (const auto& [text, item] : sorted) out.push_back(*item);
    return out;
}

// The string items of both sides, sorted by bytes, each once; other items are left out.
Json union_of_strings(const Json* local, const Json* remote) {
    // The set removes repeats even within one side, unlike union_of_items: ["b","a","a",1] with
    // ["c"] gives ["a","b","c"].
    std::set<std::string> strings;
    for (const Json* side : {local, remote})
        if (side && side->is_array())
            for (const Json& item : *side)
                if (item.is_string()) strings.insert(item.get_ref<const std::string&>());
    Json out = Json::array();
    for (const std::string& s : strings) out.push_back(s);
    return out;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
    // An explicit stack: values from elsewhere may be nested deeper than any call stack allows.
    std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        Kind kind = kind_of(*x);
        // The kinds must match before any value is read, because the branches below read both
        // values with the same getter.
        if (kind != kind_of(*y)) return false;
        switch (kind) {
            case Kind::null:
                break;
            case Kind::boolean:
                if (x->get<bool>() != y->get<bool>()) return false;
                break;
            case Kind::non_negative:
                if (non_negative_value(*x) != non_negative_value(*y)) return false;
                break;
            case Kind::negative:
                if (x->get<std::int64_t>() != y->get<std::int64_t>()) return false;
                break;
            case Kind::floating:
                // NaN differs from itself, so an entry that contains one never counts as
                // unchanged.
                if (x->get<double>() != y->get<double>()) return false;
                break;
            case Kind::string:
                if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>())
                    return false;
                break;
            case Kind::array:
                // Equal sizes are settled first, which keeps the index into the second array
                // within its bounds.
                if (x->size() != y->size()) return false;
                for (std::size_t i = 0; i < x->size(); ++i)
                    pending.emplace_back(&(*x)[i], &(*y)[i]);
                break;
            case Kind::object: {
                // With equal sizes the second iterator cannot run past its end, although the loop
                // tests only the first.
                if (x->size() != y->size()) return false;
                // Both keep their members in byte order of the keys.
                for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
                    if (i.key() != j.key()) return false;
                    pending.emplace_back(&*i, &*j);
                }
                break;
            }
            case Kind::other:
                if (*x != *y) return false;
                break;
        }
    }
    return true;
}

// Copies every entry and key, so unlike a RefIndex the result may outlive the list.
Result<Index> index_by_id(const Json& list, std::optional<std::string_view> key_member) {
    auto refs = QUILL_TRY(index_refs(list, key_member));
    Index index;
    for (const auto& [key, entry] : refs) index.emplace_hint(index.end(), std::string(key), *entry);
    return index;
}

// The answer is one of the passed pointers, not a copy, so the caller's lists must outlive it. A
// successful null means the entry is dropped, which is different from an error.
Result<const Json*> merge_entry(const Json* local_base, const Json* remote_base, const Json* local,
                                const Json* remote) {
    const Json* const absent = nullptr;
    // A side is unchanged when it equals its own base; never the other side's base.
    auto unchanged = [](const Json* base, const Json* side) {
        return base && json_equal(*base, *side);
    };
    if (!local && !remote) return absent;
    if (local && remote) {
        // Tested before the bases, so the same change made on both sides is no conflict: base 1
        // with 2 on both sides gives 2.
        if (json_equal(*local, *remote)) return local;
        // With both bases "A", local "A" and remote "B", only the remote side moved and "B" wins.
        // A missing base never counts as unchanged, so two different new entries under one key end
        // in the conflict below.
        if (unchanged(local_base, local)) return remote;
        if (unchanged(remote_base, remote)) return local;
        return fail(kEntryConflict);
    }
    if (local) {
        if (!remote_base) return local;                   // the server never had it
        if (unchanged(local_base, local)) return absent;  // deleted there, untouched here
        // Gone on the server but edited here, or without a base here to prove it untouched:
        // dropping it could lose a change, so this is a conflict.
        return fail(kEntryConflict);
    }
    if (!local_base) return remote;                     // this device never had it
    if (unchanged(remote_base, remote)) return absent;  // deleted here, untouched there
    return fail(kEntryConflict);
}

// All four lists are indexed before anything is joined, so a malformed base fails the call even in
// union mode, where the bases have no say in the result.
Result<ListPair> merge_keyed_list(const Json& local_base, const Json& remote_base,
                                  const Json& local, const Json& remote,
                                  std::optional<std::string_view> key_member, bool union_mode) {
    const std::array<const Json*, 4> lists{&local_base, &remote_base, &local, &remote};
    // Under each key the entries of local base, remote base, local and remote.
    std::map<std::string_view, std::array<const Json*, 4>> entries;
    std::array<RefIndex, 4> indexes;
    for (std::size_t i = 0; i < lists.size(); ++i)
        indexes[i] = QUILL_TRY(index_refs(*lists[i], key_member));
    // A new array under a key starts with four null pointers, so a list without that key leaves
    // its slot null, which merge_entry reads as absent. The keys are views into the input lists.
    for (std::size_t i = 0; i < indexes.size(); ++i)
        for (const auto& [key, entry] : indexes[i]) entries[key][i] = entry;

    ListBuilder device(key_member.has_value(), entries.size()),
        server(key_member.has_value(), entries.size());
    for (const auto& [key, four] : entries) {
        const auto [local_base_entry, remote_base_entry, local_entry, remote_entry] = four;
        // Each side prefers its own entry: for "A" here and "B" there under one key, the device
        // keeps "A" and the server keeps "B". A key found only in the bases adds nothing.
        if (union_mode) {
            if (const Json* mine = local_entry ? local_entry : remote_entry) device.add(key, *mine);
            if (const Json* theirs = remote_entry ? remote_entry : local_entry)
                server.add(key, *theirs);
            continue;
        }
        const Json* merged =
            QUILL_TRY(merge_entry(local_base_entry, remote_base_entry, local_entry, remote_entry));
        // Leaving the entry out of both results is what carries a deletion over to the other side.
        if (!merged) continue;
        device.add(key, *merged);
        server.add(key, *merged);
    }
    return ListPair{device.take(), server.take()};
}

void update_legacy_account(Snapshot& merged, const Snapshot& input) {
    if (!merged.credentials.is_object()) return;
    const Json* accounts = member_of(merged.credentials, "accounts");
    // Accounts in any other form are treated as missing, which leaves the legacy account null.
    if (accounts && !accounts->is_object()) accounts = nullptr;

    Json chosen;  // null unless an account is found
    const Json* account = member_of(input.credentials, "account");
    const Json* email = account && account->is_object() ? member_of(*account, "email") : nullptr;
    bool found = false;
    // The address comes from the input side, but the entry from the merged accounts, so the legacy
    // account reflects the merge. An address whose id is not among them falls through to the first
    // account.
    if (email && email->is_string() && accounts) {
        auto it =
            accounts->find(app_store::account_id_for_email(email->get_ref<const std::string&>()));
        if (it != accounts->end()) {
            chosen = *it;
            found = true;
        }
    }
    // Calling front on an empty object is undefined, hence the empty test; the first element is
    // the one with the smallest id.
    if (!found && accounts && !accounts->empty()) chosen = accounts->front();
    // Written even when nothing was chosen, so a stale account is replaced by null.
    merged.credentials["account"] = std::move(chosen);
}

Result<SnapshotPair> merge_profile(const Snapshot& local_base, const Snapshot& remote_base,
                                   const Snapshot& local, const Snapshot& remote,
                                   bool connections) {
    // Only the two sides must be objects. Base credentials of another type simply yield no
    // members.
    if (!local.credentials.is_object() || !remote.credentials.is_object())
        return fail(kInvalidProfile);
    // Every member of the two sides is visited and written below, so the results start empty
    // rather than as copies that would be overwritten.
    SnapshotPair out{{local.version, Json::object(), nullptr},
                     {remote.version, Json::object(), nullptr}};
    Json& device = out.local.credentials;
    Json& server = out.remote.credentials;

    // Names come from the two sides alone: a member that only the bases still have was removed on
    // both and does not return.
    std::set<std::string> names;
    for (const Json* credentials : {&local.credentials, &remote.credentials})
        for (auto it = credentials->begin(); it != credentials->end(); ++it) names.insert(it.key());

    for (const std::string& name : names) {
        if (name == "account") continue;  // follows `accounts` at the end
        const std::array<const Json*, 4> four{
            member_of(local_base.credentials, name), member_of(remote_base.credentials, name),
            member_of(local.credentials, name), member_of(remote.credentials, name)};

        const ProfileList* list = merged_list(name);
        // In connections mode the contacts and analysis jobs skip this branch and reach the one
        // below that keeps each side's own value.
        if (list && !(connections && list->three_way_only)) {
            // A server copy without its accounts is refused rather than read as an empty list,
            // which would delete every unchanged account of this device.
            if (!connections && name == "accounts" && !four[3])
                return labelled(list->label, fail(kInvalidArrayList));
            auto or_empty = [](const Json* v) -> const Json& { return v ? *v : empty_object(); };
            auto merged = merge_keyed_list(or_empty(four[0]), or_empty(four[1]), or_empty(four[2]),
                                           or_empty(four[3]), list->key, connections);
            if (!merged) return labelled(list->label, std::move(merged).take_error());
            device[name] = std::move(merged->local);
            server[name] = std::move(merged->remote);
            continue;
        }
        // Both modes give the two sides the same joined set, and this branch can raise no
        // conflict.
        if (is_string_set(name)) {
            Json joined = union_of_items(four[2], four[3]);
            device[name] = joined;
            server[name] = std::move(joined);
            continue;
        }
        if (connections) {
            // Each side keeps its own value; a side without the member gets null.
            device[name] = four[2] ? *four[2] : Json(nullptr);
            server[name] = four[3] ? *four[3] : Json(nullptr);
            continue;
        }
        auto merged = merge_entry(four[0], four[1], four[2], four[3]);
        if (!merged) return fail(kSettingConflict);
        // A member dropped by the merge is stored as null on both sides, not left out.
        Json value = *merged ? **merged : Json(nullptr);
        device[name] = value;
        server[name] = std::move(value);
    }

    auto events = merge_keyed_list(local_base.calendar, remote_base.calendar, local.calendar,
                                   remote.calendar, "id", connections);
    if (!events) return labelled("Termine", std::move(events).take_error());
    out.local.calendar = std::move(events->local);
    out.remote.calendar = std::move(events->remote);

    // Each result is matched with its own side's input, so the device and the server may keep
    // different legacy accounts even when their merged accounts are equal.
    update_legacy_account(out.local, local);
    update_legacy_account(out.remote, remote);
    return out;
}

// Walks both member lists in step, which works because objects iterate in key order.
bool same_profile_value(const Snapshot& a, const Snapshot& b) {
    if (a.version != b.version || !json_equal(a.calendar, b.calendar)) return false;
    const Json& x = a.credentials;
    const Json& y = b.credentials;
    if (!x.is_object() || !y.is_object()) return json_equal(x, y);
    auto i = x.begin(), j = y.begin();
    auto skip_account = [](auto& it, const Json& object) {
        if (it != object.end() && it.key() == "account") ++it;
    };
    for (;;) {
        // Skipping on each side separately lets {"account", "accounts"} match {"accounts"} when
        // the accounts are equal.
        skip_account(i, x);
        skip_account(j, y);
        // Reached only while everything so far matched; the values are equal only if both sides
        // run out together, as a leftover member on one side is a difference.
        if (i == x.end() || j == y.end()) return i == x.end() && j == y.end();
        if (i.key() != j.key() || !json_equal(*i, *j)) return false;
        ++i;
        ++j;
    }
}

Result<SnapshotPair> merge_profile_lists(const Snapshot& local, const Snapshot& remote) {
    // Both results start from the server's copy; its credentials must be able to take members.
    if (!remote.credentials.is_object() && !remote.credentials.is_null())
        return fail(kInvalidProfile);
    // Copying the server's snapshot twice settles the version and every member not joined below;
    // the device's values for those are not used.
    SnapshotPair out{remote, remote};
    if (remote.credentials.is_null())
        out.local.credentials = out.remote.credentials = Json::object();
    Json& device = out.local.credentials;
    Json& server = out.remote.credentials;

    for (const ProfileList& list : kJoinedLists) {
        const std::string name = list.name;
        const Json& empty = list.key ? empty_array() : empty_object();
        const Json* mine = member_of(local.credentials, name);
        const Json* theirs = member_of(remote.credentials, name);
        const Json& l = mine ? *mine : empty;
        const Json& r = theirs ? *theirs : empty;
        // The two sides also serve as their own bases: union mode ignores the bases but still
        // checks their form, and these lists need to pass that check anyway.
        auto joined = QUILL_TRY(merge_keyed_list(l, r, l, r, list.key, true));
        device[name] = std::move(joined.local);
        server[name] = std::move(joined.remote);
    }
    for (const char* set : kStringSets) {
        const std::string name = set;
        Json joined = union_of_strings(member_of(local.credentials, name),
                                       member_of(remote.credentials, name));
        device[name] = joined;
        server[name] = std::move(joined);
    }
    // A snapshot whose calendar is no array fails the join here, as no empty list is put in its
    // place.
    auto events = QUILL_TRY(merge_keyed_list(local.calendar, remote.calendar, local.calendar,
                                             remote.calendar, "id", true));
    out.local.calendar = std::move(events.local);
    out.remote.calendar = std::move(events.remote);

    update_legacy_account(out.local, local);
    update_legacy_account(out.remote, remote);
    return out;
}

// Checks everything before joining, so a refusal leaves no partial result. Analysis jobs and
// interface preferences are not compared; where they differ, the union lets each side keep its
// own.
Result<SnapshotPair> supplement_profile(const Snapshot& local, const Snapshot& remote) {
    struct Checked {
        const char* name;  // none for the events
        std::optional<std::string_view> key;
    };
    constexpr Checked checked[] = {
        {"accounts", std::nullopt}, {"calendars", "id"}, {"address_book", "id"}, {nullptr, "id"}};
    // A missing list is read as null, which index_refs refuses, so the call fails unless both
    // sides carry all three lists, unlike in merge_profile_lists.
    static const Json null_list;
    auto list_of = [](const Snapshot& side, const char* name) -> const Json& {
        if (!name) return side.calendar;
        const Json* list = member_of(side.credentials, name);
        return list ? *list : null_list;
    };
    for (const Checked& item : checked) {
        auto mine = QUILL_TRY(index_refs(list_of(local, item.name), item.key));
        auto theirs = QUILL_TRY(index_refs(list_of(remote, item.name), item.key));
        // One direction is enough, since a conflict needs the key on both sides; keys found on one
        // side only are what the join adds to the other.
        for (const auto& [key, entry] : mine) {
            auto other = theirs.find(key);
            if (other != theirs.end() && !json_equal(*entry, *other->second))
                return fail(kSupplementConflict);
        }
    }
    return merge_profile_lists(local, remote);
}

}  // namespace quill::cloud_merge
