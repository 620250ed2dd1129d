// save_attachment: the content of a mail attachment, written to the file the user picks in the
// save dialog. The task checks the size and forms the proposed name; one blocking job shows the
// dialog, waits for the user and writes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_dispatch.hpp"
#include "platform/result.hpp"
#include "profile/files.hpp"

namespace quill::app {

// The save dialog as the job uses it, on a blocking worker: given the proposed file name, waits
// for the user and gives the chosen location (a path or a file URL), or nothing when the user
// cancelled. A failure is the window layer's own sentence.
using SaveFileDialog =
    std::function<Result<std::optional<std::string>>(const std::string& proposed_name)>;

inline constexpr std::size_t max_attachment_bytes = 30'000'000;
inline constexpr std::string_view default_attachment_name = "Anhang";

namespace save_sentences {
inline constexpr std::string_view too_large = "Der Anhang ist zu groß.";
inline constexpr std::string_view cancelled = "Speichern abgebrochen.";
inline constexpr std::string_view unusable_location =
    "Der Speicherort konnte nicht geöffnet werden.";
inline constexpr std::string_view not_written = "Der Anhang konnte nicht gespeichert werden.";
}  // namespace save_sentences

// The name the dialog proposes: the last component of `filename`, where "\" and "/" both
// separate, a separator at the end is ignored and "." components are skipped; a drive or share
// prefix, a root or a final ".." is no name. Without a name: "Anhang".
std::string proposed_attachment_name(std::string_view filename);

// The chosen location as a path: a path unchanged, a local file URL converted; any other URL (or
// a file URL that names no local path) gives nothing.
std::optional<std::filesystem::path> location_path(std::string_view location);

// Writes the bytes to a fresh hidden sibling of the target, flushes it and puts it in place with
// one rename. A failure removes the sibling and leaves a file already at the target unchanged.
Result<void> write_attachment_file(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes, files::FileSystem& fs);
Result<void> write_attachment_file(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes);

// The job of one call: the dialog, then the file. Null when the file is written.
Outcome run_save_attachment(const SaveFileDialog& dialog, const std::string& proposed_name,
                            std::span<const std::uint8_t> bytes, files::FileSystem* fs = nullptr);

// Fills the command's slot. `fs` is the file layer of the write (tests make single steps fail);
// nullptr means the real one.
void register_save_attachment(CommandBodies& bodies, SaveFileDialog dialog,
                              files::FileSystem* fs = nullptr);

}  // namespace quill::app
