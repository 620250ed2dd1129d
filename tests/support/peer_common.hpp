// Small pieces shared by the peer fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quill::test {

// A login known to a peer. Names and passwords are test data, kept to one line without ':'.
struct PeerUser {
    std::string name;
    std::string password;
};

// A file of tests/peers/ in the source tree.
std::filesystem::path peer_file(const std::string& relative);

// Replaces every @KEY@ of the template; a placeholder left over is a failure.
Result<std::string> fill_template(std::string text,
                                  const std::vector<std::pair<std::string, std::string>>& values);

// True when the text is safe on one line of a peer's config or user file.
bool single_line_without(const std::string& text, const std::string& forbidden);

}  // namespace quill::test
