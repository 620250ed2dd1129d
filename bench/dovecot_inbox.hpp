// A Dovecot inbox filled for a benchmark: the peer, the way to it, its user's login and the
// INBOX's UIDVALIDITY; `error` names the step that failed.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "platform/imap/session.hpp"
#include "support/dovecot_peer.hpp"

namespace quill::bench {

// A plain-text message of some 80 lines; `senders` above 0 repeats the senders in that cycle.
inline std::string sample_message(int i, int senders = 0) {
    // With senders = 5, message 7 comes from sender 2; with 0 each message has a sender of its
    // own.
    const std::string from = std::to_string(senders > 0 ? i % senders : i);
    std::string m = "From: Absender " + from + " <a" + from +
                    "@example.test>\r\nTo: alice@example.test\r\nSubject: Nachricht Nummer " +
                    std::to_string(i) +
                    "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" +
                    std::to_string(i) +
                    "@example.test>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // The 80 lines come to about 4.7 KB, more than the 4,096 bytes of text that imap_fetch_bench
    // asks for, so its partial fetch really cuts each message.
    for (int line = 0; line < 80; ++line)
        m += "Zeile " + std::to_string(line) +
             " des Textes, damit die Vorschau etwas zu tun hat.\r\n";
    return m;
}

// A message as a user's folder holds them, the same for the same `i`: a delivered header with
// its trace and signature lines (some 2 KB), a text and an HTML part in quoted-printable, every
// third one a reply, every twentieth with a PDF attachment of 20 to 60 KB. Dates rise with `i`.
inline std::string realistic_message(int i) {
    // The draws below repeat the lengths of these tables as plain numbers: 9 names, 8 subjects, 18
    // words. A table that is shortened without its number would be read past its end.
    static const char* const names[] = {"Jürgen Weiß",    "Anna Schmidt",   "Björn Müller",
                                        "Claudia Köhler", "Deutsche Bahn",  "Elke Braun",
                                        "Förderverein",   "Günther Öztürk", "Hanna Lehmann"};
    static const char* const subjects[] = {"Termin am Donnerstag",  "Ihre Bestellung ist unterwegs",
                                           "Protokoll der Sitzung", "Einladung: Sommerfest im Büro",
                                           "Rechnung für März",     "Frage zur Übergabe",
                                           "Wochenbericht KW 12",   "Änderungen am Entwurf"};
    static const char* const words[] = {"und",     "der",     "Besprechung", "möchte",   "für",
                                        "nächste", "Woche",   "Unterlagen",  "bitte",    "über",
                                        "Grüße",   "wir",     "haben",       "Änderung", "gern",
                                        "noch",    "Angebot", "dass"};
    // Unsigned arithmetic wraps, which is wanted here. The added constant matters for i = 0: the
    // shifts and xors below turn a zero state into zero again, so each draw would be 0.
    std::uint32_t seed = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
    // A xorshift generator whose single state is shared by all helpers below. Adding or removing a
    // draw therefore changes everything drawn after it in the same message.
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    auto hex = [&](int n) {
        std::string out;
        while (static_cast<int>(out.size()) < n) out += "0123456789abcdef"[next() % 16];
        return out;
    };
    // Random letters of the base64 alphabet, not encoded data. n counts letters without the line
    // breaks: a break follows each 76th letter, even the last, so b64(76) returns 78 characters.
    auto b64 = [&](std::size_t n) {
        static const char* alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        out.reserve(n + n / 76 * 2);
        for (std::size_t at = 0; at < n; ++at) {
            out += alphabet[next() % 64];
            if (at % 76 == 75) out += "\r\n";
        }
        return out;
    };
    // Selects the domain here and the display name further down, so the two belong together:
    // sender 2 writes from firma2.example.
    const int sender = static_cast<int>(next() % 9);
    const std::string domain = "firma" + std::to_string(sender) + ".example";
    const std::string address = "kontakt" + std::to_string(next() % 40) + "@" + domain;
    // One message every 37 minutes or so, ending today-ish.
    const long when = 1'600'000'000L + static_cast<long>(i) * 2203L;
    char date[64];
    const std::time_t t = when;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // Day and month names follow the C locale, which a program has until it sets another, and so
    // come out in English as mail dates require. The fixed +0000 is right because gmtime_r gives
    // UTC.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    const std::string id = std::to_string(i) + "." + hex(12) + "@" + domain;
    const bool reply = i % 3 == 0;
    std::string subject = (reply ? "Re: " : "") + std::string(subjects[next() % 8]);
    std::string m;
    m.reserve(12000);
    m += "Return-Path: <" + address + ">\r\nDelivered-To: alice@example.test\r\n";
    for (int hop = 0; hop < 3; ++hop)
        m += "Received: from mx" + std::to_string(hop) + "." + domain + " (mx" +
             std::to_string(hop) + "." + domain + " [192.0.2." + std::to_string(next() % 250) +
             "])\r\n\tby mail.example.test (Postfix) with ESMTPS id " + hex(10) +
             "\r\n\tfor <alice@example.test>; " + date + "\r\n";
    m += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain +
         "; s=mail;\r\n\tt=" + std::to_string(when) +
         "; h=from:to:subject:date:message-id:mime-version;\r\n\tbh=" + b64(44) +
         ";\r\n\tb=" + b64(342) + "\r\n";
    m += "Authentication-Results: mail.example.test; dkim=pass header.d=" + domain +
         "; spf=pass smtp.mailfrom=" + address + "\r\n";
    // Names and subjects go into the header as raw UTF-8, not as encoded words.
    m += std::string("From: \"") + names[sender] + "\" <" + address + ">\r\n";
    m += "To: Alice Beispiel <alice@example.test>\r\n";
    if (next() % 4 == 0) m += "Cc: Bernd Kunz <bernd@example.test>, team@example.test\r\n";
    m += "Subject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + id + ">\r\n";
    if (reply) {
        // Generated Message-IDs have random hex digits after the number, so these ids match no
        // message in the folder: message 3 answers "2.parent" under the root "-4.root". Replies
        // have the header lines of a thread without forming one here.
        const std::string parent = "<" + std::to_string(i - 1) + ".parent@" + domain + ">";
        m += "In-Reply-To: " + parent + "\r\nReferences: <" + std::to_string(i - 7) + ".root@" +
             domain + ">\r\n " + parent + "\r\n";
    }
    if (next() % 5 == 0)
        m += "List-Unsubscribe: <https://" + domain + "/abmelden?id=" + hex(24) +
             ">\r\nList-Id: Neuigkeiten <news." + domain + ">\r\n";
    m += "X-Mailer: Bürosoftware 7.2\r\nMIME-Version: 1.0\r\n";
    // Messages 7, 27, 47 and so on. Since 27 is also divisible by 3 and 7 is not, attachments
    // occur on replies as well as on other mail.
    const bool attached = i % 20 == 7;
    // Quoted-printable follows an equals sign with hex digits or a line break, and the base64
    // letters include neither = nor _. So "=_" cannot occur in a part's body, and no boundary can
    // be mistaken for content.
    const std::string outer = "=_outer_" + hex(16);
    const std::string inner = "=_alt_" + hex(16);
    // With an attachment the message header ends here and the alternative part becomes the first
    // part of the mixed one. Without it, the Content-Type line below belongs to the message header
    // itself.
    if (attached)
        m += "Content-Type: multipart/mixed; boundary=\"" + outer + "\"\r\n\r\n--" + outer + "\r\n";
    m += "Content-Type: multipart/alternative; boundary=\"" + inner + "\"\r\n\r\n";
    std::string text;
    const int paragraphs = 2 + static_cast<int>(next() % 5);
    for (int p = 0; p < paragraphs; ++p) {
        std::string line;
        // The limit is drawn anew before each word, so a paragraph ends at the first draw that
        // does not exceed w. It has at least 40 words and at most 79.
        for (int w = 0; w < 40 + static_cast<int>(next() % 40); ++w) {
            line += words[next() % 18];
            line += ' ';
        }
        text += line + "\n\n";
    }
    // Expects lines that end in a bare \n and writes them as CRLF. The column counts encoded
    // characters, because the length limit applies to the encoded line.
    auto quoted_printable = [](const std::string& plain) {
        std::string out;
        std::size_t column = 0;
        // The byte has to be unsigned: where char is signed, the bytes of an umlaut would be
        // negative and fail the test for 0x80.
        for (unsigned char c : plain) {
            if (c == '\n') {
                out += "\r\n";
                column = 0;
                continue;
            }
            std::string piece(1, static_cast<char>(c));
            // The equals sign is escaped too, since it introduces an escape itself. The two bytes
            // of ü become =C3=BC.
            if (c >= 0x80 || c == '=') {
                piece = "=";
                piece += "0123456789ABCDEF"[c >> 4];
                piece += "0123456789ABCDEF"[c & 15];
            }
            // Breaks before a piece that would pass column 75, which leaves room for the = of the
            // soft break within the limit of 76. At column 73 a three-character escape moves to
            // the next line whole, as it must not be split.
            if (column + piece.size() > 75) {
                out += "=\r\n";
                column = 0;
            }
            out += piece;
            column += piece.size();
        }
        return out;
    };
    m += "--" + inner +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\n" +
         quoted_printable("Hallo Alice,\n\n" + text + "Viele Grüße\n" + names[sender] + "\n") +
         "\r\n";
    std::string html =
        "<html><head><meta charset=\"utf-8\"><style>p{font-family:Arial;}</style>"
        "</head><body><p>Hallo Alice,</p>";
    // Each paragraph ends in an empty line, so the search finds them all and leaves no rest. The
    // words contain no HTML special characters and can go in unescaped.
    for (std::size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2)
        html += "<p style=\"margin:0 0 12px 0\">" + text.substr(at, end - at) + "</p>\n";
    html += "<p>Viele Grüße<br>" + std::string(names[sender]) + "</p></body></html>\n";
    m += "--" + inner +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\n" +
         quoted_printable(html) + "\r\n--" + inner + "--\r\n";
    // Closes the mixed part opened above, so both tests of attached have to agree. The attachment
    // has 20,000 to 59,999 letters plus line breaks.
    if (attached)
        m += "\r\n--" + outer +
             "\r\nContent-Type: application/pdf; name=\"Unterlagen.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"Unterlagen.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             b64(20000 + next() % 40000) + "\r\n--" + outer + "--\r\n";
    return m;
}

// The constructor stops at the first failure and leaves the remaining fields at their defaults, so
// callers test error before they use login or seams. The peer is owned here, and the object has to
// live as long as the sessions opened to it.
struct DovecotInbox {
    std::unique_ptr<test::DovecotPeer> dovecot;
    platform::imap::ConnectSeams seams;
    platform::imap::LoginData login;
    std::uint32_t uidvalidity = 0;
    // Empty once the inbox is filled and ready.
    std::string error;

    // Appends `count` messages made by `message`, all marked seen.
    DovecotInbox(int count, const std::function<std::string(int)>& message) {
        auto peer = test::DovecotPeer::start({});
        if (!peer) {
            error = peer.error();
            return;
        }
        dovecot = std::move(peer).value();
        // Made from the running peer, so it has to follow the start; the port below is likewise
        // known only then.
        seams = test::seams_for(*dovecot);
        login.host = "localhost";
        login.port = dovecot->imaps_port();
        login.username = dovecot->user().name;
        login.password = platform::crypto::SecretString(dovecot->user().password);
        auto session = platform::imap::connect(login, seams);
        if (!session) {
            error = session.error();
            return;
        }
        // UIDs rise in the order of appending, so message 0 gets the lowest one;
        // conversation_bench relies on this when it asks for UID 1.
        for (int i = 0; i < count; ++i) {
            auto appended = session->append("INBOX", "(\\Seen)", message(i));
            if (!appended) {
                error = appended.error();
                return;
            }
        }
        auto state = session->examine("INBOX");
        // The server's answer may lack the UIDVALIDITY; that counts as a failure, because message
        // ids built with 0 would not match.
        if (!state || !state->uidvalidity) {
            error = "examine";
            return;
        }
        uidvalidity = *state->uidvalidity;
        (void)session->logout();
    }
};

}  // namespace quill::bench
