/*
 * Works out the settings that hold for one request. They are copied under the store lock, which is
 * released before anything slow happens; then a process-wide cache or, failing that, the service
 * decides whether knowledge export is allowed. The answer only ever narrows the copy, and the
 * stored settings stay as they are.
 */
#include "knowledge/ridgenote_service.hpp"

#include <chrono>
#include <map>
#include <string>

#include "platform/crypto/sha256.hpp"
#include "platform/runtime/area_lock.hpp"
#include "profile/app_store.hpp"

namespace quill::ridgenote_service {

namespace {

using Clock = std::chrono::steady_clock;

struct CapabilityEntry {
    Clock::time_point answered_at;
    bool allowed = true;  // only positive answers are kept
};

// Keyed by the SHA-256 of the key, so the key itself is never kept here.
using CapabilityCache = std::map<std::string, CapabilityEntry>;

platform::AreaLock<CapabilityCache>& capability_cache() {
    // A function-local static is created once, on first use, even when several threads arrive
    // together.
    static platform::AreaLock<CapabilityCache> cache;
    return cache;
}

// Whole seconds since the answer; an answer from the future counts as just now.
std::chrono::seconds age(Clock::time_point answered_at, Clock::time_point now) {
    if (answered_at > now) return std::chrono::seconds(0);
    // The cast drops fractions: 29.9 seconds count as 29 and are still fresh, while 30.0 are not.
    return std::chrono::duration_cast<std::chrono::seconds>(now - answered_at);
}

bool export_allowed(const ridgenote::Json& reply) {
    if (!reply.is_object()) return false;
    auto text = [&](const char* name, std::string_view expected) {
        auto it = reply.find(name);
        return it != reply.end() && it->is_string() &&
               it->get_ref<const std::string&>() == expected;
    };
    auto allowed = reply.find("knowledgeAllowed");
    // All conditions must hold together; a "true" sent as a string, for example, does not count as
    // permission.
    return text("apiVersion", "1") && text("kind", "personal") && allowed != reply.end() &&
           allowed->is_boolean() && allowed->get<bool>();
}

}  // namespace

Result<Config> kb_capabilities(const AppState& state, const KbSeams& seams) {
    Config config;
    {
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        const app::StoreSlot& slot = *guard;
        if (!slot || !slot->data.ridge_note) return fail("Bitte Ridgenote zuerst einrichten.");
        config = *slot->data.ridge_note;
    }
    // Whatever the store holds for this flag is ignored; it becomes true only through the answer
    // obtained below.
    config.knowledge_export_allowed = false;
    if (!config.knowledge_storage) {
        config.use_knowledge = false;
        return config;
    }

    auto now = [&] { return seams.steady_now ? seams.steady_now() : Clock::now(); };
    const std::string key = platform::crypto::sha256_hex(config.api_key.view());
    bool allowed = false;
    bool cached = false;
    // A cache that cannot be locked is treated as a miss, so the service is asked. The guard ends
    // with this block and is not held during the request.
    if (auto guard = capability_cache().lock()) {
        auto found = (*guard)->find(key);
        if (found != (*guard)->end() &&
            age(found->second.answered_at, now()) < std::chrono::seconds(30)) {
            allowed = found->second.allowed;
            cached = true;
        }
    }
    if (!cached) {
        auto reply = ridgenote::kb_request(config, "GET", "/api/mail/capabilities", std::nullopt,
                                           std::nullopt, seams);
        allowed = reply.ok() && export_allowed(reply->value);
        if (auto guard = capability_cache().lock()) {
            const Clock::time_point at = now();
            std::erase_if(**guard, [&](const auto& entry) {
                // Subtracting is left to entries that are not from the future; the others stay,
                // matching age(), which counts them as new.
                return entry.second.answered_at <= at &&
                       at - entry.second.answered_at >= std::chrono::seconds(30);
            });
            if (allowed) (**guard)[key] = CapabilityEntry{at, true};
        }
    }
    config.knowledge_export_allowed = allowed;
    if (!allowed) config.use_knowledge = false;
    return config;
}

}  // namespace quill::ridgenote_service
