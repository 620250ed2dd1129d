// Joining two copies of the profile snapshot: the device's and the account server's. Keyed lists
// (mail accounts, calendar sources, contacts, analysis jobs, shared interface preferences,
// calendar events) are joined entry by entry, three-way against the two bases of the last
// exchange or as a plain union; the two string sets are joined; every other member is one value.
// Pure functions on JSON values: nothing is read or written, and the inputs are never changed.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "profile/records.hpp"

namespace quill::cloud_merge {

using Json = nlohmann::json;
using records::Snapshot;

// The equality of every comparison of profile values: same type and value, where numbers of
// different kinds (non-negative integer, negative integer, floating point) differ, so 1 is not
// 1.0, and objects are compared without regard to member order. nlohmann's own == would take 1
// and 1.0 for equal.
bool json_equal(const Json& a, const Json& b);

// Key to a copy of the entry, in byte order of the keys.
using Index = std::map<std::string, Json>;

// Without a key member the list is in map form (an object, one entry per member); with one it is
// an array of objects, each keyed by the non-empty string in that member.
Result<Index> index_by_id(const Json& list, std::optional<std::string_view> key_member);

// The three-way decision for one entry. Each pointer is an optional entry (null = absent); the
// answer is `local`, `remote` or null (dropped), or the conflict sentence.
Result<const Json*> merge_entry(const Json* local_base, const Json* remote_base, const Json* local,
                                const Json* remote);

// The device's list and the server's list after a merge, in the form of the input (array form
// sorted by key).
struct ListPair {
    Json local;
    Json remote;
};

// Three-way (both results equal) or, with `union_mode`, each side keeps its own entries and gains
// the other side's missing ones; the bases then only take part in the checks of the lists.
Result<ListPair> merge_keyed_list(const Json& local_base, const Json& remote_base,
                                  const Json& local, const Json& remote,
                                  std::optional<std::string_view> key_member, bool union_mode);

// Sets the legacy single account of `merged` after its `accounts` were merged: the entry with the
// id of the input side's `account` address, else the first account by id, else null. Works on a
// snapshot whose credentials is an object (a merge result always is); any other is left alone.
void update_legacy_account(Snapshot& merged, const Snapshot& input);

// The new profile for this device and the new profile for the server.
struct SnapshotPair {
    Snapshot local;
    Snapshot remote;
};

// Three-way merge from the two bases of the last exchange, or with `connections` the mode that
// adds missing accounts, calendar sources, interface preferences and events in both directions
// and keeps everything else per side. Members in byte order of their names, the events last.
Result<SnapshotPair> merge_profile(const Snapshot& local_base, const Snapshot& remote_base,
                                   const Snapshot& local, const Snapshot& remote, bool connections);

// Same version, same events and same credentials apart from the legacy `account`.
bool same_profile_value(const Snapshot& a, const Snapshot& b);

// The join without bases: every keyed list, both sets and the events as the union of the two
// sides, every other member the server's.
Result<SnapshotPair> merge_profile_lists(const Snapshot& local, const Snapshot& remote);

// merge_profile_lists, refused when an account, calendar source, contact or event under one key
// differs between the two sides: without bases nobody can tell which side is right.
Result<SnapshotPair> supplement_profile(const Snapshot& local, const Snapshot& remote);

}  // namespace quill::cloud_merge
