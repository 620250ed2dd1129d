// Page files carried inside the program: a sorted table of Brotli-compressed files generated at
// build time, and the rules by which a request path finds one of them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quill::platform::desk {

// One compressed file. `path` is absolute within the page ("/index.html").
struct EmbeddedFile {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

// The generator sorts the entries by the bytes of their paths.
using EmbeddedTable = std::span<const EmbeddedFile>;

// The entry with exactly this path, or none.
const EmbeddedFile* find_file(EmbeddedTable table, std::string_view path);

// The file that answers a request path: the path without its leading "/" (empty meaning
// "index.html"), then that path with ".html", then with "/index.html", then "index.html".
const EmbeddedFile* resolve_request(EmbeddedTable table, std::string_view request_path);

// The content type of a file by its extension; unknown extensions are served as bytes.
std::string_view content_type_for(std::string_view path);

// The original bytes of an entry.
Result<std::string> decompress(const EmbeddedFile& file);

// What the custom scheme answers for a request path.
struct ServedFile {
    std::string body;
    std::string content_type;
    // Only HTML documents carry the policy.
    std::string content_security_policy;
};
Result<ServedFile> serve_request(EmbeddedTable table, std::string_view request_path,
                                 std::string_view content_security_policy);

// The document with `value` as its root element's data-start attribute, so that the page's first
// script has the program's state of this moment without a command, whose answer waits for the
// window's first frame. A document without an <html> tag, or an empty value, stays as it is.
std::string with_start_state(std::string html, std::string_view value);

}  // namespace quill::platform::desk
