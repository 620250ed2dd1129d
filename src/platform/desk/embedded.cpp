/*
 * Turns a request path into the bytes and headers of a page file carried in the program.
 * serve_request drives the steps: resolve_request tries several spellings of the path through
 * find_file, decompress unpacks the hit, and content_type_for names its type. with_start_state
 * stands apart and works on an HTML text that is already unpacked. Nothing here keeps state; found
 * entries are pointers into the caller's table, which must outlive them.
 */
#include "platform/desk/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quill::platform::desk {

const EmbeddedFile* find_file(EmbeddedTable table, std::string_view path) {
    // The binary search relies on the table being sorted by path bytes; an unsorted table would
    // make existing files seem missing.
    auto it =
        std::lower_bound(table.begin(), table.end(), path,
                         [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

const EmbeddedFile* resolve_request(EmbeddedTable table, std::string_view request_path) {
    std::string path(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (const EmbeddedFile* f = find_file(table, "/" + candidate)) return f;
    }
    // An unknown path gets the start page, so the result is null only when the table has no
    // /index.html either.
    return find_file(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in /v1.2/readme the dot is at 3 and the
    // slash at 5, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string_view ext = path.substr(dot);
    if (ext == ".html") return "text/html";
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.original_size, '\0');
    std::size_t out_size = out.size();
    // The generator wrote the exact original size, so one call decodes the whole file.
    auto status = BrotliDecoderDecompress(file.size, file.data, &out_size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    // The decoder sets out_size to the bytes it really wrote; a smaller count would leave zero
    // bytes at the end of the body.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.original_size) {
        return fail("Die eingebettete Datei " + std::string(file.path) +
                    " konnte nicht entpackt werden.");
    }
    return out;
}

Result<ServedFile> serve_request(EmbeddedTable table, std::string_view request_path,
                                 std::string_view content_security_policy) {
    const EmbeddedFile* file = resolve_request(table, request_path);
    if (!file) return fail("Die Seite ist in diesem Programm nicht enthalten.");
    ServedFile served;
    served.body = QUILL_TRY(decompress(*file));
    // Taken from the file found and not from the request: /about may be answered by /about.html,
    // and only the latter has an extension.
    served.content_type = std::string(content_type_for(file->path));
    if (served.content_type == "text/html") {
        served.content_security_policy = std::string(content_security_policy);
    }
    return served;
}

std::string with_start_state(std::string html, std::string_view value) {
    if (value.empty()) return html;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
        if (html[i] != '<') continue;
        const bool named = lower(html[i + 1]) == 'h' && lower(html[i + 2]) == 't' &&
                           lower(html[i + 3]) == 'm' && lower(html[i + 4]) == 'l';
        // The character after the name must end it, so <htmlx> does not count. A text that stops
        // right after the name yields a zero character and does not match.
        const char after = i + 5 < html.size() ? html[i + 5] : '\0';
        if (named && (after == '>' || after == ' ' || after == '\t' || after == '\n' ||
                      after == '\r' || after == '/')) {
            // In <!doctype html><html lang="de"> the tag starts at 15, so the attribute goes in at
            // 20, ahead of lang.
            at = i + 5;
            break;
        }
    }
    if (at == std::string::npos) return html;
    std::string attribute = " data-start=\"";
    for (char c : value) {
        // Escaping keeps the value inside its quotes, and the HTML parser undoes it: {"a":1} is
        // written as {&quot;a&quot;:1}. The ampersand is escaped too, so that a literal &lt; in
        // the value comes back unchanged.
        switch (c) {
            case '&':
                attribute += "&amp;";
                break;
            case '"':
                attribute += "&quot;";
                break;
            case '<':
                attribute += "&lt;";
                break;
            case '>':
                attribute += "&gt;";
                break;
            default:
                attribute += c;
        }
    }
    attribute += '"';
    html.insert(at, attribute);
    return html;
}

}  // namespace quill::platform::desk
