// The login with its first profile exchange, and the synchronisation of the profile.
#include "cloud/cloud_sync.hpp"

#include <memory>
#include <utility>

#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/json_member.hpp"

namespace quill::cloud {
namespace {

namespace sentences = app::sentences;
using Json = nlohmann::json;

constexpr std::string_view no_revision = "Profilversion fehlt.";
constexpr std::string_view bad_server_profile = "Ungültiges Serverprofil.";
constexpr std::string_view unlock_first =
    "Bitte zuerst den lokalen App-Speicher entsperren, bevor ein Quillmarch-Konto verbunden wird.";

struct ServerProfile {
    std::string revision;
    Snapshot snapshot;
};

// Used for the reply to the GET as well as the PUT. The value must be a JSON string; its content
// is not looked at, so callers only compare it and send it back.
Result<std::string> revision_of(const Json& reply) {
    const Json* revision = find_member(reply, "revision");
    if (!revision || !revision->is_string()) return fail(std::string(no_revision));
    return revision->get<std::string>();
}

// A missing member is handed to the codec as JSON null. Whatever the codec reports, the caller
// sees the one fixed sentence instead.
Result<Snapshot> snapshot_of(const Json& reply) {
    const Json* member = find_member(reply, "snapshot");
    auto snapshot = codec::read_value<Snapshot>(member ? *member : Json());
    if (!snapshot.ok()) return fail(std::string(bad_server_profile));
    return std::move(snapshot).value();
}

// PUT /api/profile against the revision read before; the new revision.
Result<std::string> upload(std::string_view base, const SecretString& cookie,
                           std::string_view expected_revision, const Snapshot& snapshot,
                           const CloudSeams& seams) {
    Json body = Json::object();
    // The revision goes along with the content, so the request says which server state the
    // snapshot was computed from.
    body["expectedRevision"] = std::string(expected_revision);
    body["snapshot"] = codec::write_value(snapshot);
    auto reply = QUILL_TRY(cloud_api_request(base, "/api/profile", "PUT", &cookie, &body, seams));
    // The new revision is taken from the reply and not computed here. A reply without one makes
    // the whole upload an error, although the request itself went through.
    return revision_of(reply.value);
}

// The local snapshot again; refused when it is no longer the one with digest `expected`.
Result<Snapshot> unchanged_local(const AppState& state, std::string_view expected,
                                 std::string_view sentence) {
    // The digest covers the calendar and the shared part of the record. Members listed in
    // device_local_members are not in a snapshot, so a moved mail cursor, for example, does not
    // count as a change.
    Snapshot again = QUILL_TRY(profile::local_snapshot(state));
    if (profile::snapshot_digest(again) != expected) return fail(std::string(sentence));
    return again;
}

// A device without a profile gets an empty one, with the account password as its app password.
Result<void> create_store_if_none(const AppState& state, const SecretString& password) {
    // The guard lives to the end of the function, so the look at the slot, the look at the disk
    // and the new store form one step for other users of the store lock.
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    app::StoreSlot& slot = *guard;
    // A store that is already unlocked is kept with its own app password; the account password is
    // then not used for it.
    if (slot) return {};
    // A profile made meanwhile by another command is never replaced by an empty one.
    if (app_store::profile_on_disk(state)) return fail(std::string(unlock_first));
    records::Data empty;
    // The file is written before the slot is filled. If the encryption or the write fails, the
    // slot stays empty and memory does not claim a profile that the disk lacks.
    QUILL_TRY(envelope::store_encrypt(app_store::credentials_path(state), empty, password));
    slot = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(empty), password});
    return {};
}

// Refuses just one of the cases: a profile on disk that is not unlocked. An unlocked store passes,
// and so does a device with neither, which gets its store later from create_store_if_none. The
// lock is released on return and so is not held during the network requests; that is why
// create_store_if_none looks again.
Result<void> check_store_before_login(const AppState& state) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    if (!*guard && app_store::profile_on_disk(state)) return fail(std::string(unlock_first));
    return {};
}

// Whether this device holds all it can of the server's copy: the same profile, or the same as
// that copy once read and stored here (a member the device does not keep, or one it fills in
// with its default, leaves nothing to do).
bool holds_server_profile(const Snapshot& local, const Snapshot& server) {
    if (cloud_merge::same_profile_value(local, server)) return true;
    // A server copy that does not validate gives false here, not an error. The caller then goes on
    // to the merge instead of reporting that nothing is to do.
    auto held = profile::held_snapshot(server);
    return held.ok() && cloud_merge::same_profile_value(local, *held);
}

bool is_direction(std::string_view d) {
    return d == "auto" || d == "connections" || d == "download" || d == "upload";
}

}  // namespace

// The order is: check the local store, sign in, fetch the server's profile, create a store if
// there is none, exchange, and save the settings last. A failure on the way returns before
// save_cloud_config, so revisions and bases of an unfinished exchange are not recorded.
Result<Json> cloud_login_body(const AppState& state, const LoginRequest& request,
                              const CloudSeams& seams) {
    auto held = QUILL_TRY(app::lock_area(*state.sync_lock, sentences::sync_busy));
    const std::string base = QUILL_TRY(validate_cloud_base_url(request.url));
    // Comes before the request, because a registration would otherwise create the account on the
    // server and only then fail on the locked local profile.
    QUILL_TRY(check_store_before_login(state));

    Json body = Json::object();
    body["email"] = request.email;
    body["password"] = std::string(request.password.view());
    body["otp"] = request.otp.value_or("");
    body["device"] = "Desktop-App";
    const char* path = request.register_account ? "/api/auth/register" : "/api/auth/login";
    auto signed_in = cloud_api_request(base, path, "POST", nullptr, &body, seams);
    // Wiped before the result is examined, so the error return below also leaves no password in
    // the JSON body. This concerns the body's own copy; request.password is still needed for
    // create_store_if_none.
    platform::crypto::wipe_string(body["password"].get_ref<std::string&>());
    if (!signed_in.ok()) return std::move(signed_in).take_error();
    const Json* authenticated = find_member(signed_in->value, "authenticated");
    if (!authenticated || !authenticated->is_boolean() || !authenticated->get<bool>())
        return fail("Die Anmeldung wurde nicht bestätigt.");
    if (!signed_in->cookie) return fail("Der Server hat keine Sitzung erstellt.");
    const SecretString cookie = *signed_in->cookie;

    auto got = QUILL_TRY(cloud_api_request(base, "/api/profile", "GET", &cookie, nullptr, seams));
    const Snapshot server = QUILL_TRY(snapshot_of(got.value));
    // Has to precede local_snapshot, which fails while no store is unlocked. It follows the fetch,
    // so an unreadable server profile does not leave a new store behind.
    QUILL_TRY(create_store_if_none(state, request.password));
    const bool server_empty = profile_is_empty(server);

    Config config;
    const Json* reported = find_member(signed_in->value, "email");
    config.email = reported && reported->is_string() ? reported->get<std::string>() : request.email;
    const std::string revision = QUILL_TRY(revision_of(got.value));
    config.base_url = base;
    config.cookie = cookie;
    config.remote_revision = revision;

    // The digest the local profile must have once the exchange is over; each branch sets it, and
    // the check after the branches uses it.
    std::string expected;
    Snapshot local = QUILL_TRY(profile::local_snapshot(state));
    // With an empty server there is nothing to merge, and the local profile is uploaded as it is.
    // Its digest is taken first because `local` is moved into remote_base at the end of the
    // branch.
    if (server_empty) {
        expected = profile::snapshot_digest(local);
        config.remote_revision = QUILL_TRY(upload(base, cookie, revision, local, seams));
        config.remote_base = std::move(local);
    } else {
        auto merged = QUILL_TRY(cloud_merge::merge_profile_lists(local, server));
        // The server's revision is the digest of what it holds: no upload of the same profile.
        if (profile::snapshot_digest(merged.remote) != revision)
            config.remote_revision =
                QUILL_TRY(upload(base, cookie, revision, merged.remote, seams));
        // An empty device takes the server side of the merge whole; otherwise it gets the side the
        // merge made for it.
        const Snapshot& target = profile_is_empty(local) ? merged.remote : merged.local;
        // Inside this block the name means the snapshot; the sync lock's guard of the same name in
        // the outer scope stays alive. The digest is taken of this form because storing `target`
        // can drop or fill in members, and the check after the branches reads back what was
        // stored.
        const Snapshot held = QUILL_TRY(profile::held_snapshot(target));
        expected = profile::snapshot_digest(held);
        // Runs after the upload, so a failed upload leaves the local profile as it was. The digest
        // passed is that of the snapshot that was merged, not of the target.
        QUILL_TRY(apply_profile_snapshot(state, target, profile::snapshot_digest(local)));
        config.remote_base = std::move(merged.remote);
    }

    // The locks of the write-back are free again by now, so a local edit may have slipped in.
    // Without this check it would become part of local_base and later syncs would not see it as a
    // change.
    Snapshot after = QUILL_TRY(unchanged_local(state, expected, changed_during_login));
    config.local_revision = expected;
    config.local_base = std::move(after);
    QUILL_TRY(save_cloud_config(state, config));

    // An error here does not undo the login: the answer then carries null as the account.
    auto account = app_store::require_unlocked_store(state);
    Json answer = Json::object();
    answer["connected"] = true;
    answer["changed"] = true;
    answer["account"] = account.ok() ? account_config_json(*account) : Json();
    return answer;
}

// Each side is compared with its own stored revision, since the device may hold a slightly
// different form of the profile than the server. "auto" and "connections" merge and may write to
// both sides; "upload" and "download" let one side replace the other.
Result<Json> cloud_sync_body(const AppState& state, std::string_view direction,
                             const CloudSeams& seams) {
    if (!is_direction(direction)) return fail("Ungültige Synchronisierung.");
    auto held = QUILL_TRY(app::lock_area(*state.sync_lock, sentences::sync_busy));
    Config config = QUILL_TRY(load_cloud_config(state));

    const Snapshot local = QUILL_TRY(profile::local_snapshot(state));
    const std::string digest = profile::snapshot_digest(local);
    auto got = QUILL_TRY(
        cloud_api_request(config.base_url, "/api/profile", "GET", &config.cookie, nullptr, seams));
    const std::string revision = QUILL_TRY(revision_of(got.value));
    const Snapshot server = QUILL_TRY(snapshot_of(got.value));

    // For example, local "a1" against a stored "a1" and server "c3" against a stored "b2" means
    // that only the server moved on.
    const bool local_changed = digest != config.local_revision;
    const bool server_changed = revision != config.remote_revision;
    const bool bases = config.local_base && config.remote_base;

    auto answer = [](bool changed, bool uploaded) {
        Json out = Json::object();
        out["changed"] = changed;
        out["uploaded"] = uploaded;
        return out;
    };

    const bool merging = direction == "auto" || direction == "connections";
    if (merging) {
        // Unchanged revisions alone do not end the run: both bases must exist and the contents
        // must match as well. Nothing is saved on this path, as the stored settings already
        // describe this state.
        if (direction == "auto" && !local_changed && !server_changed && bases &&
            holds_server_profile(local, server))
            return answer(false, false);

        const bool connections = direction == "connections";
        cloud_merge::SnapshotPair merged;
        if (connections) {
            // A side without a stored base serves as its own base. This merge therefore also works
            // with settings that hold no bases, whereas "auto" then falls back to
            // supplement_profile.
            merged = QUILL_TRY(cloud_merge::merge_profile(config.local_base.value_or(local),
                                                          config.remote_base.value_or(server),
                                                          local, server, true));
        } else if (bases) {
            merged = QUILL_TRY(cloud_merge::merge_profile(*config.local_base, *config.remote_base,
                                                          local, server, false));
        } else {
            merged = QUILL_TRY(cloud_merge::supplement_profile(local, server));
        }

        // Stops before the upload if a local edit came in during the download, so the server does
        // not receive a merge of outdated data.
        QUILL_TRY(unchanged_local(state, digest, changed_during_sync));
        // held_snapshot validates the local side and the next line the remote side, so both
        // results have passed before either the server or the device is written.
        const Snapshot held = QUILL_TRY(profile::held_snapshot(merged.local));
        QUILL_TRY(profile::validate_profile(merged.remote));
        // Compared with what the device will hold, or a member it cannot keep is applied forever.
        const std::string local_digest = profile::snapshot_digest(held);
        const bool upload_needed = profile::snapshot_digest(merged.remote) != revision;
        const bool apply_needed = local_digest != digest;

        // Stands if no upload is needed; otherwise the revision from the upload's reply replaces
        // it.
        config.remote_revision = revision;
        if (upload_needed)
            config.remote_revision =
                QUILL_TRY(upload(config.base_url, config.cookie, revision, merged.remote, seams));
        if (apply_needed) QUILL_TRY(apply_profile_snapshot(state, merged.local, digest));

        // With no write-back, local_digest equals `digest` and this repeats the earlier check.
        // With one, it confirms that the device holds exactly the form computed above.
        Snapshot after = QUILL_TRY(unchanged_local(state, local_digest, changed_during_sync));
        config.local_revision = local_digest;
        config.local_base = std::move(after);
        config.remote_base = std::move(merged.remote);
        QUILL_TRY(save_cloud_config(state, config));

        Json out = answer(apply_needed, upload_needed);
        out["supplemented"] = connections;
        return out;
    }

    bool changed = false;
    // Equal values mean both sides hold the same profile. Neither direction then transfers
    // anything, but the bases below are still renewed and the answer is false for both flags.
    if (digest != revision) {
        if (direction == "upload") {
            config.remote_revision =
                QUILL_TRY(upload(config.base_url, config.cookie, revision, local, seams));
            config.local_revision = digest;
            config.local_base = local;
            config.remote_base = local;
            QUILL_TRY(save_cloud_config(state, config));
            return answer(false, true);
        }
        // apply_profile_snapshot compares the digest again under its locks. This earlier check
        // answers with the sentence that asks for another synchronisation.
        QUILL_TRY(unchanged_local(state, digest, changed_during_sync));
        QUILL_TRY(apply_profile_snapshot(state, server, digest));
        changed = true;
    }

    // The server holds what this device holds now: both bases start from here.
    config.remote_revision = revision;
    // Read back instead of reusing `server`, because the stored form can differ from the
    // downloaded one. local_revision and remote_revision may then differ too, and each is later
    // compared with its own side.
    Snapshot after = QUILL_TRY(profile::local_snapshot(state));
    config.local_revision = profile::snapshot_digest(after);
    config.local_base = std::move(after);
    config.remote_base = server;
    QUILL_TRY(save_cloud_config(state, config));
    return answer(changed, false);
}

}  // namespace quill::cloud
