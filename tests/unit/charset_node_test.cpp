// The WHATWG decoder against node's TextDecoder: every byte of every single-byte encoding,
// samples of the multi-byte ones and the malformed UTF-8 and UTF-16 shapes, and the label table.
#include "platform/text/charset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using quill::platform::text::decode_whatwg;
using quill::platform::text::whatwg_encoding;

// Writes two lowercase digits per byte, so "\xC3\xBC" becomes "c3bc". Requests and results are
// compared in this form because the raw samples contain NUL and broken sequences, which a line of
// text could not carry reliably.
std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, 0xE4 would be negative and the shift would index before the table;
        // as unsigned it gives 14 and 4, "e4".
        auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Turns "%XX" back into one byte, so a label with spaces or control characters can still be
// written as a single request line. Two hex digits must follow a percent sign that has two
// characters after it, or std::stoi throws or stops early.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound still accepts an escape that ends the text: in "%0C" the sign is at 0 and 0 +
        // 2 < 3. A percent sign with fewer than two characters after it is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            // Moves to the last digit; the loop's own increment then steps past it.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One answer of node per request line.
std::vector<std::string> ask_node(const std::vector<std::string>& requests) {
    auto dir = quill::test::TempDir::create("quill-charset-node");
    EXPECT_TRUE(dir.ok());
    // The ASSERT macros need a function returning void, so the failure is recorded by EXPECT and
    // the return is written out. Without it the next line would dereference a failed result.
    if (!dir.ok()) return {};
    std::filesystem::path input = *dir / "requests.txt";
    std::string text;
    // The newline is the only separator between requests. A request containing one would count as
    // two and shift every answer after it.
    for (const std::string& line : requests) text += line + "\n";
    EXPECT_TRUE(quill::test::write_file(input, text).ok());
    // All requests go through one node process. Starting one per sample would mean thousands of
    // runs, as the single-byte encodings alone give 6912 samples.
    auto run = quill::test::run_checked(
        {"node", std::string(QUILL_SOURCE_DIR) + "/tests/unit/node/text_decoder.mjs",
         input.string()});
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
    std::vector<std::string> answers;
    // An empty list after a failed run does not match the callers' request count, so their ASSERT
    // on the size stops them before they index into it.
    if (!run.ok()) return answers;
    std::istringstream lines(run->out);
    // An empty line in the middle is kept as an empty answer, so the position of an answer still
    // tells which request it belongs to. A final newline adds no extra entry.
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    EXPECT_EQ(answers.size(), requests.size());
    return answers;
}

// The two fields together are also the lookup key for the known differences, so the spelling of
// the encoding matters. The bytes are a std::string because it keeps its length across NUL bytes.
struct Sample {
    std::string encoding;
    std::string bytes;
};

// Where node is not the Encoding Standard, the standard's text (UTF-8) is asserted instead:
// node 20 decodes windows-1252 as Latin-1 (and drops 0xFF), and takes ICU's tables where the
// standard differs from them (IBM866 moves three controls, KOI8-U is the standard's KOI8-RU,
// EUC-KR is read as Windows-949).
std::map<std::pair<std::string, std::string>, std::string> standard_where_node_differs() {
    // Maps encoding and raw bytes to the expected text. The lookup is exact: an entry must use the
    // same upper and lower case as the sample list, or it is never found and the final check for
    // unused entries fails.
    std::map<std::pair<std::string, std::string>, std::string> known;
    // Indexed by byte minus 0x80, so 0x85 is entry 5, "…". The five positions without a printable
    // character, 0x81, 0x8D, 0x8F, 0x90 and 0x9D, hold the control character of the same number.
    const char* cp1252_c1[32] = {"€",      "\u0081", "‚", "ƒ", "„", "…",      "†", "‡",
                                 "ˆ",      "‰",      "Š", "‹", "Œ", "\u008D", "Ž", "\u008F",
                                 "\u0090", "‘",      "’", "“", "”", "•",      "–", "—",
                                 "˜",      "™",      "š", "›", "œ", "\u009D", "ž", "Ÿ"};
    for (unsigned b = 0x80; b < 0xA0; ++b) {
        known[{"windows-1252", std::string(1, char(b))}] = cp1252_c1[b - 0x80];
    }
    known[{"windows-1252", "\xFF"}] = "ÿ";
    // The standard leaves these three bytes where ASCII has them, so the expected text is the byte
    // itself.
    for (char c : {'\x1A', '\x1C', '\x7F'})
        known[{"IBM866", std::string(1, c)}] = std::string(1, c);
    known[{"KOI8-U", "\xAE"}] = "ў";
    known[{"KOI8-U", "\xBE"}] = "Ў";
    known[{"EUC-KR", "\x81\x41"}] = "갂";
    return known;
}

TEST(CharsetNode, DecodesAsNodeDoes) {
    std::vector<Sample> samples;
    // ISO-8859-16 is left out: node cannot decode it (charset_test checks our table).
    const char* single_byte[] = {"IBM866",       "ISO-8859-2",   "ISO-8859-3",    "ISO-8859-4",
                                 "ISO-8859-5",   "ISO-8859-6",   "ISO-8859-7",    "ISO-8859-8",
                                 "ISO-8859-8-I", "ISO-8859-10",  "ISO-8859-13",   "ISO-8859-14",
                                 "ISO-8859-15",  "KOI8-R",       "KOI8-U",        "macintosh",
                                 "windows-874",  "windows-1250", "windows-1251",  "windows-1252",
                                 "windows-1253", "windows-1254", "windows-1255",  "windows-1256",
                                 "windows-1257", "windows-1258", "x-mac-cyrillic"};
    for (const char* encoding : single_byte) {
        // The count constructor makes a string of length one even for byte 0; building it from a C
        // string would give an empty sample. Each byte is decoded alone, so a failure names
        // exactly one table position.
        for (unsigned b = 0; b < 256; ++b) samples.push_back({encoding, std::string(1, char(b))});
    }
    // Literals are split where a hex escape is followed by a letter such as "e" or "A", since the
    // escape would otherwise swallow it as a further digit. Samples containing NUL pass their
    // length, because a plain literal would end at the first one. The UTF-8 rows cover a cut-off
    // sequence, an encoded surrogate, the overlong C0 AF and F4 90 80 80, which lies above
    // U+10FFFF.
    const Sample multi_byte[] = {
        {"UTF-8",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x98\x80"},
        {"UTF-8",
         "\xEF\xBB\xBF"
         "a"},  // the mark stays
        {"UTF-8", "a\xC3"},
        {"UTF-8", "\xE2\x82 \xFF\xFE x \xF4\x90\x80\x80"},
        {"UTF-8", "\xED\xA0\x80 \xC0\xAF \xF0\x9F\x98"},
        {"UTF-16LE", std::string("A\0\xE4\0", 4)},
        {"UTF-16LE", std::string("\xFF\xFE"
                                 "A\0",
                                 4)},
        {"UTF-16LE", std::string("A\0B", 3)},  // odd length
        {"UTF-16LE", std::string("\x00\xD8"
                                 "A\0",
                                 4)},              // lone high surrogate
        {"UTF-16LE", std::string("\x00\xDC", 2)},  // lone low surrogate
        {"UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4)},
        {"UTF-16BE", std::string("\0A\0\xE4", 4)},
        {"UTF-16BE", std::string("\xFE\xFF\0A", 4)},
        {"UTF-16BE", std::string("\0A\0", 3)},
        {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA \x82\xA0 \xB1"},
        {"Shift_JIS", "\x87\x40\xED\x40"},  // NEC and IBM extensions of Windows-31J
        {"EUC-JP", "\xC6\xFC\xCB\xDC\xB8\xEC \x8E\xB1"},
        {"ISO-2022-JP", "\x1B$B;3\x1B(B ok"},
        {"GBK", "\xD6\xD0\xCE\xC4 \x80"},
        {"gb18030", "\xD6\xD0\xCE\xC4 \x81\x30\x81\x30"},
        {"Big5", "\xA4\xA4\xA4\xE5"},
        {"EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE \xB0\xA1"},
        {"EUC-KR", "\x81\x41"},  // Windows-949's extension
    };
    samples.insert(samples.end(), std::begin(multi_byte), std::end(multi_byte));

    std::vector<std::string> requests;
    // A request is the encoding, a space and the hex, such as "windows-1252 80". Samples, requests
    // and answers share one index from here on, so none of the three may be reordered or filtered
    // alone.
    for (const Sample& s : samples) requests.push_back(s.encoding + " " + to_hex(s.bytes));
    std::vector<std::string> answers = ask_node(requests);
    // Fatal on purpose: the loop below reads answers[i] for every sample.
    ASSERT_EQ(answers.size(), samples.size());
    auto known = standard_where_node_differs();
    int differences = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::string ours = to_hex(decode_whatwg(samples[i].bytes, samples[i].encoding));
        // Gives an empty decoding a visible mark, and the comparison with node's line is made on
        // that form.
        if (ours.empty()) ours = "-";
        auto standard = known.find({samples[i].encoding, samples[i].bytes});
        // A listed difference takes precedence: node's answer is not looked at, and our output
        // must equal the standard's text.
        if (standard != known.end()) {
            EXPECT_EQ(ours, to_hex(standard->second)) << samples[i].encoding;
            // Crossing off each entry once used lets the last check find leftovers. It also means
            // that a second identical sample would be compared with node instead.
            known.erase(standard);
            continue;
        }
        if (ours != answers[i]) {
            ++differences;
            // Does not end the test, so one run lists every mismatch with its bytes and both
            // results.
            ADD_FAILURE() << samples[i].encoding << " " << to_hex(samples[i].bytes) << ": ours "
                          << ours << ", node " << answers[i];
        }
    }
    EXPECT_EQ(differences, 0);
    // Fails when an entry matches no sample, for instance after an encoding was removed from the
    // list or spelled differently there.
    EXPECT_TRUE(known.empty()) << "a known difference was not sampled";
}

// The labels of the Encoding Standard, and a few that are not labels, resolved by us and by node.
TEST(CharsetNode, LabelsResolveAsNodeDoes) {
    // Each piece must end in a space, because adjacent literals are joined without one: "cp1251"
    // and "cp1252" would otherwise become a single word.
    std::string standard_labels =
        "866 ansi_x3.4-1968 arabic ascii asmo-708 big5 big5-hkscs chinese cn-big5 cp1250 cp1251 "
        "cp1252 cp1253 cp1254 cp1255 cp1256 cp1257 cp1258 cp819 cp866 csbig5 cseuckr "
        "cseucpkdfmtjapanese csgb2312 csibm866 csiso2022jp csiso2022kr csiso58gb231280 "
        "csiso88596e csiso88596i csiso88598e csiso88598i csisolatin1 csisolatin2 csisolatin3 "
        "csisolatin4 csisolatin5 csisolatin6 csisolatin9 csisolatinarabic csisolatincyrillic "
        "csisolatingreek csisolatinhebrew cskoi8r csksc56011987 csmacintosh csshiftjis csunicode "
        "cyrillic dos-874 ecma-114 ecma-118 elot_928 euc-jp euc-kr gb18030 gb2312 gb_2312 "
        "gb_2312-80 gbk greek greek8 hebrew hz-gb-2312 ibm819 ibm866 iso-10646-ucs-2 iso-2022-cn "
        "iso-2022-cn-ext iso-2022-jp iso-2022-kr iso-8859-1 iso-8859-10 iso-8859-11 iso-8859-13 "
        "iso-8859-14 iso-8859-15 iso-8859-16 iso-8859-2 iso-8859-3 iso-8859-4 iso-8859-5 "
        "iso-8859-6 iso-8859-6-e iso-8859-6-i iso-8859-7 iso-8859-8 iso-8859-8-e iso-8859-8-i "
        "iso-8859-9 iso-ir-100 iso-ir-101 iso-ir-109 iso-ir-110 iso-ir-126 iso-ir-127 iso-ir-138 "
        "iso-ir-144 iso-ir-148 iso-ir-149 iso-ir-157 iso-ir-58 iso8859-1 iso8859-10 iso8859-11 "
        "iso8859-13 iso8859-14 iso8859-15 iso8859-2 iso8859-3 iso8859-4 iso8859-5 iso8859-6 "
        "iso8859-7 iso8859-8 iso8859-9 iso88591 iso885910 iso885911 iso885913 iso885914 "
        "iso885915 iso88592 iso88593 iso88594 iso88595 iso88596 iso88597 iso88598 iso88599 "
        "iso_8859-1 iso_8859-15 iso_8859-1:1987 iso_8859-2 iso_8859-2:1987 iso_8859-3 "
        "iso_8859-3:1988 iso_8859-4 iso_8859-4:1988 iso_8859-5 iso_8859-5:1988 iso_8859-6 "
        "iso_8859-6:1987 iso_8859-7 iso_8859-7:1987 iso_8859-8 iso_8859-8:1988 iso_8859-9 "
        "iso_8859-9:1989 koi koi8 koi8-r koi8-ru koi8-u koi8_r korean ks_c_5601-1987 "
        "ks_c_5601-1989 ksc5601 ksc_5601 l1 l2 l3 l4 l5 l6 l9 latin1 latin2 latin3 latin4 latin5 "
        "latin6 logical mac macintosh ms932 ms_kanji replacement shift-jis shift_jis sjis "
        "sun_eu_greek tis-620 ucs-2 unicode unicode-1-1-utf-8 unicode11utf8 unicode20utf8 "
        "unicodefeff unicodefffe us-ascii utf-16 utf-16be utf-16le utf-8 utf8 visual "
        "windows-1250 windows-1251 windows-1252 windows-1253 windows-1254 windows-1255 "
        "windows-1256 windows-1257 windows-1258 windows-31j windows-874 windows-949 x-cp1250 "
        "x-cp1251 x-cp1252 x-cp1253 x-cp1254 x-cp1255 x-cp1256 x-cp1257 x-cp1258 x-euc-jp x-gbk "
        "x-mac-cyrillic x-mac-roman x-mac-ukrainian x-sjis x-unicode20utf8 x-user-defined "
        "x-x-big5 ";
    std::vector<std::string> labels;
    std::istringstream words(standard_labels);
    for (std::string word; words >> word;) labels.push_back(word);
    // Catches a label lost or fused while editing the list. It has to come before the extra labels
    // are appended.
    EXPECT_EQ(labels.size(), 228u);
    // Besides names that are no labels, these try upper case and surrounding whitespace, which the
    // standard ignores: "%20Latin1%0C" is Latin1 between a space and a form feed and means
    // windows-1252. The space inside "iso-8859-1%20x" is not ignored.
    for (const char* other : {"utf-7", "x-unbekannt", "latin-1", "iso-8859-1%20x", "utf-32",
                              "UTF-8", "%20Latin1%0C", "%09windows-1252%0A", "ISO-2022-KR"}) {
        labels.push_back(other);
    }
    std::vector<std::string> answers = ask_node(labels);
    ASSERT_EQ(answers.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Only our side decodes the escapes here; node was sent the label as it is written in the
        // list.
        auto ours = whatwg_encoding(percent_decoded(labels[i]));
        // TextDecoder reports its encoding in lower case, so our name is lowered too. This must
        // happen before the next comparison, which spells "iso-8859-16" in lower case.
        std::string name = ours ? quill::platform::text::lower_case(*ours) : "ERR";
        // node refuses to decode these, though the standard names them
        if (name == "replacement" || name == "x-user-defined" || name == "iso-8859-16") {
            name = "ERR";
        }
        EXPECT_EQ(name, answers[i]) << labels[i];
    }
}

}  // namespace
