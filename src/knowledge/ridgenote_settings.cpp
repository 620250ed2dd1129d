/*
 * Checks a configuration before it is saved and turns a stored one into JSON for display. The
 * check stops at the first broken rule and returns its sentence; kb_configure runs it only after a
 * blank key was filled from the stored one. The view contains no API key.
 */
#include <algorithm>
#include <array>

#include "knowledge/ridgenote.hpp"
#include "platform/text/white_space.hpp"

namespace quill::ridgenote {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_mail_key(std::string_view key) {
    // The length covers the prefix and the digits together, so a key with characters missing or
    // added is refused. Hex digits may be of either case.
    if (key.size() != mail_key_length || key.substr(0, mail_key_prefix.size()) != mail_key_prefix)
        return false;
    key.remove_prefix(mail_key_prefix.size());
    return std::all_of(key.begin(), key.end(), is_hex);
}

bool blank(std::string_view text) {
    return platform::text::trim_white_space(text).empty();
}

constexpr std::array<std::string_view, 3> reply_styles = {"neutral", "friendly", "formal"};

}  // namespace

Result<void> validate_kb_config(const Config& config) {
    if (!is_mail_key(config.api_key.view()))
        return fail("Bitte einen Ridgenote-Mail-API-Key (" + std::string(mail_key_prefix) +
                    "…) eintragen, keinen persönlichen Verwaltungs-Token.");
    const auto& categories = config.categories;
    if (categories.empty() || categories.size() > 100)
        return fail("Bitte 1 bis 100 Kategorien einrichten.");
    // Each id is compared with those before it, so ids a, b, a fail at i = 2. For the full 100
    // categories that makes 4,950 comparisons at most. Trimming serves only the test for blank
    // text; ids are compared exactly, so "a" and "a " count as different.
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const Category& c = categories[i];
        bool repeated = std::any_of(categories.begin(), categories.begin() + i,
                                    [&](const Category& earlier) { return earlier.id == c.id; });
        if (blank(c.id) || blank(c.name) || repeated)
            return fail("Kategorien brauchen einen Namen und eine eindeutige, nicht leere ID.");
    }
    // Names a category by its id, not its display name, and may be left out altogether.
    if (config.fallback_category_id) {
        const std::string& fallback = *config.fallback_category_id;
        if (std::none_of(categories.begin(), categories.end(),
                         [&](const Category& c) { return c.id == fallback; }))
            return fail("Die Auffangkategorie muss in der Kategorienliste vorkommen.");
    }
    // Compared exactly, so "Formal" is refused.
    if (std::find(reply_styles.begin(), reply_styles.end(), config.reply_style) ==
        reply_styles.end())
        return fail("Ungültige Tonlage.");
    return platform::ok();
}

Json kb_settings_json(const Config& config) {
    Json view = Json::object();
    view["configured"] = true;
    view["knowledgeStorage"] = config.knowledge_storage;
    view["customerMailSync"] = config.customer_mail_sync;
    view["automaticSummaries"] = config.automatic_summaries;
    view["classifyMail"] = config.classify_mail;
    view["categories"] = category_to_json(config.categories).value();
    view["fallbackCategoryId"] =
        config.fallback_category_id ? Json(*config.fallback_category_id) : Json(nullptr);
    view["replyStyle"] = config.reply_style;
    view["useKnowledge"] = config.use_knowledge;
    view["model"] = config.model;
    return view;
}

}  // namespace quill::ridgenote
