// HTML to plain text, for the text form of HTML-only messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quill::platform::text {

// Renders UTF-8 HTML as plain text: blocks become lines and paragraphs, lines are wrapped so
// that none is wider than `width` columns (wide East Asian characters count two), lists are
// marked with "- " or "1. ", quotations with "> ", table cells are set apart by two blanks,
// and link targets are listed at the end as "[n] address" behind a "[n]" mark in the text.
// Scripts, styles and the document head give no text. Markup nested deeper than the parser's
// limit of 256 open elements is cut off there. Fails only when the HTML parser makes no
// document of the input at all.
Result<std::string> html_to_plain_text(std::string_view html, std::size_t width = 100);

// The number of columns a text takes on a terminal-like display.
std::size_t text_columns(std::string_view utf8);

}  // namespace quill::platform::text
