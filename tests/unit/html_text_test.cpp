/*
 * Checks how HTML becomes plain text for reading: block layout, lists, quotations, tables,
 * numbered link notes, wrapping by display columns, and very deep or very large input. Expected
 * texts are compared whole where layout matters, and line by line or by substring where only a
 * limit matters. The conversions run through render, which turns a failed result into a test
 * failure plus a marker text, so later comparisons still have a string to work on. lines_of then
 * splits the text for checks on width and line count.
 */
#include "platform/text/html_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using quill::platform::text::html_to_plain_text;
using quill::platform::text::text_columns;

// The failure is recorded without stopping the test, and the source HTML is printed with it. The
// returned marker then makes the caller's comparison fail too, and the result is not dereferenced
// when it holds an error.
std::string render(const std::string& html, std::size_t width = 100) {
    auto text = html_to_plain_text(html, width);
    EXPECT_TRUE(text.ok()) << html;
    return text.ok() ? *text : "<failed>";
}

// std::getline yields no extra entry for a final newline and none at all for empty text, so the
// size counts lines of text, not newline characters plus one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HtmlText, Structure) {
    struct Case {
        const char* name;
        const char* html;
        const char* text;
    };
    // The texts are compared exactly, so a stray blank or a newline at the end fails a case as
    // well. In the preformatted case the tab stands at column 0 and becomes eight spaces. In the
    // ordered list, start gives 3, value sets 7, and the following item counts on from there to 8.
    const Case cases[] = {
        {"paragraphs are separated by one empty line", "<p>Eins</p><p>Zwei</p>", "Eins\n\nZwei"},
        {"white space collapses, entities resolve",
         "<p>  viel \n\t Raum &amp; &lt;Zeichen&gt;&nbsp;&nbsp;hier  </p>",
         "viel Raum & <Zeichen> hier"},
        {"line breaks and divs", "<div>a<br>b</div><div>c</div>", "a\nb\nc"},
        {"two breaks give one empty line", "x<br><br>y", "x\n\ny"},
        {"empty lines never pile up", "<p>a</p><p></p><br><br><br><p>b</p>", "a\n\nb"},
        {"head, scripts and styles give no text",
         "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>"
         "<p>Text</p><template>t</template></body></html>",
         "Text"},
        {"headings stand alone", "Vorher<h2>Titel</h2>Nachher", "Vorher\n\nTitel\n\nNachher"},
        {"unordered and nested lists", "<ul><li>Eins</li><li>Zwei<ul><li>Innen</li></ul></li></ul>",
         "- Eins\n- Zwei\n  - Innen"},
        {"ordered lists count from start and value",
         "<ol start=\"3\"><li>c</li><li value=\"7\">g</li><li>h</li></ol>", "3. c\n7. g\n8. h"},
        {"quotations are marked, empty lines inside too",
         "<p>Davor</p><blockquote><p>Z1</p><p>Z2</p><blockquote>tiefer</blockquote></blockquote>"
         "<p>Danach</p>",
         "Davor\n\n> Z1\n>\n> Z2\n>\n> > tiefer\n\nDanach"},
        {"table cells are set apart, rows are lines",
         "<table><tr><th>Artikel</th><th>Preis</th></tr><tr><td>Buch</td><td>9,99 €</td></tr>"
         "<tr><td></td><td>leer davor</td></tr></table>",
         "Artikel  Preis\nBuch  9,99 €\nleer davor"},
        {"preformatted text keeps its spaces and tabs", "<pre>a  b\n\tc\n</pre>",
         "a  b\n        c"},
        {"definition lists", "<dl><dt>Begriff</dt><dd>Erklärung</dd></dl>", "Begriff\n  Erklärung"},
        {"a rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
        {"image alternative text, none for pixels",
         "<p><img src=\"l.png\" alt=\"Logo\"> Text <img src=\"p.gif\"></p>", "Logo Text"},
        {"invisible padding of newsletters disappears",
         "<div>Vorschau&zwnj;&nbsp;&zwnj;&nbsp;&#8203;&#xFEFF;&shy;</div><p>Inhalt</p>",
         "Vorschau\n\nInhalt"},
        {"joiners inside a word stay", "<p>👩&zwj;💻 ok</p>", "👩\u200D💻 ok"},
        {"broken markup is read on", "<p>offen <b>fett <i>kursiv</p><p>weiter",
         "offen fett kursiv\n\nweiter"},
        {"plain text without tags", "nur Text", "nur Text"},
        {"comments and conditional comments give nothing",
         "<!--[if mso]><p>Outlook</p><![endif]--><p>alle</p>", "alle"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.html), c.text) << c.name;
}

TEST(HtmlText, LinksAreListedOnceAtTheEnd) {
    // The first and third link share an address, so both carry [1] and the list at the end holds
    // two entries for three links. Numbers follow the order of first appearance.
    EXPECT_EQ(render("<p>Siehe <a href=\"https://a.example/x?y=1\">hier</a> und "
                     "<a href=\"https://b.example/\">dort</a>, nochmal <a "
                     "href=\"https://a.example/x?y=1\">hier</a>.</p>"),
              "Siehe hier[1] und dort[2], nochmal hier[1].\n\n[1] https://a.example/x?y=1\n"
              "[2] https://b.example/");
    // A link that shows its own address, a mail address, or one a reader cannot follow.
    EXPECT_EQ(render("<a href=\"https://www.example.org/\">www.example.org</a> "
                     "<a href=\"mailto:info@example.org?subject=Hi\">info@example.org</a> "
                     "<a href=\"#oben\">oben</a> <a href=\"javascript:x()\">js</a> "
                     "<a href=\"cid:bild\">Bild</a> <a href=\"/relativ\">rel</a>"),
              "www.example.org info@example.org oben js Bild rel");
    // A link without text (an image without alternative text) leaves no mark.
    EXPECT_EQ(render("<a href=\"https://t.example/\"><img src=\"x.png\"></a>Text"), "Text");
    // Here the link text does not show the address, so the mail link gets a number and an entry
    // with its scheme, unlike the mail link above.
    EXPECT_EQ(render("<a href=\"mailto:a@b.de\">Schreiben Sie uns</a>"),
              "Schreiben Sie uns[1]\n\n[1] mailto:a@b.de");
}

// One input mixes the kinds of text that wrap differently: ordinary words, a word longer than the
// line, a quotation within a list item, preformatted text, wide characters and a long address in
// the link list. The limit must hold for all of them at both widths.
TEST(HtmlText, NoLineIsWiderThanTheWidth) {
    std::string html = "<p>";
    for (int i = 0; i < 300; ++i) html += "Wort" + std::to_string(i) + " ";
    html += "</p><p>" + std::string(250, 'x') + "</p><ul><li><blockquote>";
    for (int i = 0; i < 100; ++i) html += "zitiert ";
    html += "</blockquote></li></ul><pre>" + std::string(130, 'p') + "</pre><p>";
    for (int i = 0; i < 80; ++i) html += "日本語 ";
    // The address is 20 + 150 = 170 characters long, so its entry at the end must be cut at both
    // widths too.
    html += "</p><p><a href=\"https://example.org/" + std::string(150, 'u') + "\">lang</a></p>";
    for (std::size_t width : {100u, 40u}) {
        std::string text = render(html, width);
        for (const std::string& line : lines_of(text)) {
            // The width is measured in display columns. Counting bytes would be wrong for the
            // Japanese words, whose characters take three bytes in UTF-8 but two columns.
            EXPECT_LE(text_columns(line), width) << line;
            // For an empty line find_last_not_of gives npos, and npos + 1 wraps round to 0, which
            // equals the size, so empty lines pass. A line made only of blanks fails.
            EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << "trailing blank: " << line;
        }
    }
    // Words are kept whole where they fit; a word wider than the line is cut.
    std::string text = render(html, 100);
    // The first line ends after Wort14 at 94 columns, as Wort15 would reach 101. The second
    // therefore starts with Wort15, and the pair looked for here lies inside it, away from a
    // break.
    EXPECT_NE(text.find("Wort17 Wort18"), std::string::npos);
    // At width 100 the 250 letters split into 100, 100 and 50, with no hyphen or other mark at the
    // cuts.
    EXPECT_NE(text.find(std::string(100, 'x') + "\n" + std::string(100, 'x') + "\n" +
                        std::string(50, 'x')),
              std::string::npos);
    // Quoted list text keeps its marks on every line.
    for (const std::string& line : lines_of(text)) {
        // The item's dash stands only on its first line. Continuation lines have two spaces in its
        // place, while the quotation mark is repeated.
        if (line.find("zitiert") != std::string::npos) {
            EXPECT_TRUE(line.rfind("- > ", 0) == 0 || line.rfind("  > ", 0) == 0) << line;
        }
    }
}

TEST(HtmlText, WideCharactersCountTwoColumns) {
    // Wrapping relies on this count: in the last check two words need 4 + 1 + 4 = 9 columns and
    // fit into 10, while a third would need 14 and moves to the next line.
    EXPECT_EQ(text_columns("abc"), 3u);
    EXPECT_EQ(text_columns("日本"), 4u);
    EXPECT_EQ(text_columns("e\u0301"), 1u);  // e with a combining acute accent
    EXPECT_EQ(render("<p>日本 日本 日本</p>", 10), "日本 日本\n日本");
}

TEST(HtmlText, DeepAndHugeInput) {
    // The parser stops at 256 open elements; what stands above that depth is kept.
    std::string deep = "oben";
    // Three elements open per round and none is closed, so the depth limit is reached after about
    // 85 rounds. Prefixes cost four columns a level, so at level 50 they alone would take 200
    // columns, yet the lines below must stay within 100.
    for (int i = 0; i < 5000; ++i) deep += "<blockquote><ul><li>" + std::to_string(i);
    std::string text = render(deep);
    // rfind with position 0 tests only the start of the text, so it works as a "begins with" check
    // and does not search the rest.
    EXPECT_EQ(text.rfind("oben\n\n> - 0\n", 0), 0u) << text.substr(0, 100);
    EXPECT_NE(text.find("50"), std::string::npos);
    for (const std::string& line : lines_of(text)) EXPECT_LE(text_columns(line), 100u);

    std::string big;
    // Neighbouring divs are separated by a single newline, so the line count must equal the number
    // of divs, without empty lines between them.
    for (int i = 0; i < 50000; ++i) big += "<div>Zeile " + std::to_string(i) + "</div>";
    text = render(big);
    EXPECT_EQ(lines_of(text).size(), 50000u);
    EXPECT_EQ(lines_of(text).back(), "Zeile 49999");
}

TEST(HtmlText, LongLinesStayLinear) {
    // A megabyte word and a megabyte preformatted line full of tabs: each is cut into full
    // lines; a quadratic cut would not finish in time under the sanitizers.
    std::string text = render("<p>" + std::string(1'000'000, 'w') + "</p>");
    // 1,000,000 letters at the default width of 100 give exactly 10,000 full lines.
    EXPECT_EQ(lines_of(text).size(), 10'000u);
    std::string tabs;
    for (int i = 0; i < 200'000; ++i) tabs += "a\t";
    text = render("<pre>" + tabs + "</pre>");
    auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    // A letter and its tab fill eight columns. Twelve pairs take 96, the thirteenth letter stands
    // in column 97, and the blanks of its tab are dropped at the end of the line.
    EXPECT_EQ(lines[0],
              "a       a       a       a       a       a       a       a       a       a       "
              "a       a       a");
}

// Input without visible text must succeed and give an empty string, not a lone newline.
TEST(HtmlText, EmptyInput) {
    EXPECT_EQ(render(""), "");
    EXPECT_EQ(render("  \n "), "");
    EXPECT_EQ(render("<html><body></body></html>"), "");
}

}  // namespace
