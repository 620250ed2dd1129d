// Folders and files that only the user may read: the data folder and everything of the profile
// and the mail store in it hold the user's mail data, even where the content is encrypted.
#pragma once

#include <filesystem>
#include <system_error>

namespace quill::platform::os {

// Creates the folder and every missing folder above it with mode 0700 (as the XDG base
// directories want them); an existing folder is left as it is. The error of the first step that
// failed, or none.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Makes a folder that exists already, and everything in it, the user's alone, as though this
// program had made it: folders 0700, and files lose every right of the group and of others (0600
// for an ordinary file; an installer kept executable for its owner stays so). Symbolic links in
// it are neither followed nor changed, so nothing outside the folder is touched; a link given as
// the folder itself is followed. Goes on past a failure; the first error, or none.
std::error_code make_private_tree(const std::filesystem::path& dir);

// Creates an empty file with mode 0600 when none exists, for files that others create (SQLite's
// database, whose journal files take its mode). An existing file is left as it is.
std::error_code create_private_file(const std::filesystem::path& file);

}  // namespace quill::platform::os
