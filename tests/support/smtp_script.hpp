// Server sides of SMTP dialogues for the scripted server: the greeting, EHLO with chosen
// extensions, one command and its reply, the message data, and a whole accepted delivery.
#pragma once

#include <string>
#include <vector>

#include "support/scripted_server.hpp"

namespace quill::test::smtp_script {

// "AUTH PLAIN " and the Base64 of NUL user NUL password.
std::string plain_auth_line(const std::string& user, const std::string& password);
std::string base64(const std::string& bytes);

void greet(ScriptPeer& peer);
// Expects "EHLO [127.0.0.1]" and answers with the extensions, one per line.
void ehlo(ScriptPeer& peer, const std::vector<std::string>& extensions);
// Expects exactly that line, then sends the reply (a CR LF is added).
void step(ScriptPeer& peer, const std::string& expected, const std::string& reply);
// The lines after DATA up to the lone ".", still dot-stuffed as sent.
std::vector<std::string> data_lines(ScriptPeer& peer);
// The message as the client meant it: lines unstuffed and joined with CR LF.
std::string unstuffed(const std::vector<std::string>& lines);

struct Delivery {
    std::string auth_line;  // expected AUTH command
    std::string sender;
    std::vector<std::string> recipients;
    std::vector<std::string> extensions{"AUTH PLAIN LOGIN"};
};
// Greeting to QUIT of an accepted message over an implicit-TLS connection; the message bytes.
std::string accept(ScriptPeer& peer, const Delivery& delivery);

}  // namespace quill::test::smtp_script
