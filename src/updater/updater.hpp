// The update actions behind the command update_request: the settings in updates.json, the check
// of the update server's offer (kept as candidate.json), the download of the installer through
// download.part and its verification before the command layer starts it. Every action runs under
// one lock for the whole process and works only with files below the data folder and with the
// update server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "platform/runtime/area_lock.hpp"
#include "profile/files.hpp"
#include "profile/record_codec.hpp"
#include "updater/update_manifest.hpp"

namespace quill::updater {

using Json = nlohmann::json;

inline constexpr std::string_view settings_file = "updates.json";
inline constexpr std::string_view cache_folder = "update-cache";
inline constexpr std::string_view candidate_file = "candidate.json";
inline constexpr std::string_view part_file = "download.part";
inline constexpr std::string_view installer_file = "Corvalis-Update.run";
inline constexpr std::string_view offer_path = "/updates/stable.json";
inline constexpr std::string_view package_path = "/updates/";

inline constexpr std::size_t max_offer_bytes = 100'000;
inline constexpr std::size_t download_piece_bytes = 8'192;
inline constexpr std::size_t hash_piece_bytes = 65'536;

// The server's default: the account server's built-in base address.
std::string_view default_update_server();

struct UpdateSettings {
    std::string server{default_update_server()};
    bool automatic = true;
};

constexpr auto codec_form(codec::Tag<UpdateSettings>) {
    using namespace codec;
    return record("UpdateSettings", refuse_unknown,
                  defaulted("server", &UpdateSettings::server,
                            [] { return std::string(default_update_server()); }),
                  defaulted("automatic", &UpdateSettings::automatic, true));
}

// Test seams of the actions; the shipped program sets none.
struct UpdaterSeams {
    ManifestSeams manifest;
    std::optional<std::string> ca_file;  // the only trusted root instead of the system's
    std::optional<platform::net::HttpConnectTo> connect_to;
    platform::AreaLock<>* lock = nullptr;  // instead of the process-wide lock
    files::FileSystem* fs = nullptr;       // instead of the real file calls
};

// "status", "configure", "check", "download" or "verify_install" with its payload (only
// "configure" reads one); the result object, or the German sentence of the first failure.
Result<Json> update_action(const std::filesystem::path& data_dir, std::string_view operation,
                           const Json& payload, const UpdaterSeams& seams = {});

// Trimmed and parsed by the web address rules; https with a host and nothing else: no user, no
// password, no path beyond "/", no query, no fragment. The serialisation without its trailing
// "/": "HTTPS://Updates.Example:443/" gives "https://updates.example".
Result<std::string> validate_update_server(std::string_view text);

// <data folder>/update-cache/Corvalis-Update.run
std::filesystem::path installer_path(const std::filesystem::path& data_dir);

// The file's length and SHA-256 against the package (its digits in either case).
Result<void> verify_download(const std::filesystem::path& file, const Package& package);

}  // namespace quill::updater
