/*
 * Plays the server half of an SMTP dialogue over a ScriptPeer. The helpers run in lockstep with
 * the client, and accept() is those helpers called in protocol order, from greeting to QUIT. A
 * line that differs from the expected one is recorded as a gtest failure, but the script goes on
 * and still sends its reply.
 */
#include "support/smtp_script.hpp"

#include <gtest/gtest.h>

#include <span>

#include "platform/crypto/base64.hpp"

namespace quill::test::smtp_script {

std::string base64(const std::string& bytes) {
    return platform::crypto::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string plain_auth_line(const std::string& user, const std::string& password) {
    // The NULs are added as single characters, since a C string would end at them: user "a" and
    // password "b" give the four bytes 00 61 00 62.
    std::string raw(1, '\0');
    raw += user;
    raw += '\0';
    raw += password;
    return "AUTH PLAIN " + base64(raw);
}

void greet(ScriptPeer& peer) {
    peer.send("220 smtp.example.org ESMTP ready\r\n");
}

void ehlo(ScriptPeer& peer, const std::vector<std::string>& extensions) {
    EXPECT_EQ(peer.read_line(), "EHLO [127.0.0.1]");
    std::string reply = "250";
    // A space after the code marks the last reply line, so without extensions this first line must
    // carry it.
    reply += extensions.empty() ? " " : "-";
    reply += "smtp.example.org Hallo\r\n";
    for (std::size_t i = 0; i < extensions.size(); ++i)
        reply +=
            "250" + std::string(i + 1 == extensions.size() ? " " : "-") + extensions[i] + "\r\n";
    peer.send(reply);
}

void step(ScriptPeer& peer, const std::string& expected, const std::string& reply) {
    EXPECT_EQ(peer.read_line(), expected);
    peer.send(reply + "\r\n");
}

std::vector<std::string> data_lines(ScriptPeer& peer) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = peer.read_line();
        // An empty line alone is a blank line of the message; only closed() tells it from a lost
        // client.
        if (line == "." || peer.closed()) return lines;
        lines.push_back(line);
    }
}

std::string unstuffed(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += (!line.empty() && line[0] == '.') ? line.substr(1) : line;
        out += "\r\n";
    }
    return out;
}

std::string accept(ScriptPeer& peer, const Delivery& d) {
    greet(peer);
    ehlo(peer, d.extensions);
    step(peer, d.auth_line, "235 2.7.0 Authentication successful");
    step(peer, "MAIL FROM:<" + d.sender + ">", "250 2.1.0 Ok");
    for (const auto& r : d.recipients) step(peer, "RCPT TO:<" + r + ">", "250 2.1.5 Ok");
    step(peer, "DATA", "354 End data with <CR><LF>.<CR><LF>");
    std::string message = unstuffed(data_lines(peer));
    peer.send("250 2.0.0 Ok: queued\r\n");
    step(peer, "QUIT", "221 2.0.0 Bye");
    return message;
}

}  // namespace quill::test::smtp_script
