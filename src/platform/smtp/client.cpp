/*
 * Drives the client side of an SMTP submission session over a blocking stream. Session::open
 * connects, reads the greeting, says EHLO, upgrades where asked and authenticates, in that order,
 * and only then hands out a Session; send and noop build on that state. Connection holds what the
 * steps share: the stream, bytes received but not yet read, the last EHLO lines and the broken
 * flag. Commands go out through write, and their answers come back through read_reply, which
 * assembles lines from read_line. Once broken is set, both refuse before they touch the stream.
 */
#include "platform/smtp/client.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/crypto/base64.hpp"
#include "platform/net/stream.hpp"

namespace quill::platform::smtp {

namespace {

constexpr std::size_t read_block = 16 * 1024;

// Plain ASCII arithmetic, so the result does not depend on the C locale and bytes above 127 stay
// as they are.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

// The views point into text, which must outlive them. Runs of spaces count as one separator and
// yield no empty words; a tab does not separate.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return crypto::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The cast matters where char is signed: 0xC3 would be negative there and pass as smaller than
// 0x80.
bool ascii_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Tracks whether the next character begins a line, the only place where a dot is doubled: "a\n.b"
// becomes "a\r\n..b\r\n".
std::string dot_stuff(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // CR LF is one line end, so its LF is skipped; without this, each would turn into two.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
            line_start = true;
            continue;
        }
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = false;
    }
    // Text that already ends with a line end gets no second one, and an empty message stays empty.
    if (!line_start) out += "\r\n";
    return out;
}

bool sendable_address(std::string_view address) {
    if (address.empty()) return false;
    for (char ch : address) {
        // Unsigned, so that bytes above 127 do not compare as negative and fall under the control
        // character test.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
    }
    return true;
}

// The state lives behind Session's pointer, so moving a Session leaves the stream and the plain
// pointer valid.
struct Session::Connection {
    std::unique_ptr<net::Stream> stream;
    // Does not own anything: it points into the object held by stream and stays null with implicit
    // TLS.
    net::PlainStream* plain = nullptr;  // set while the connection is not yet upgraded
    std::string buffer;                 // received, not yet read
    std::vector<std::string> extensions;
    // Never cleared once set, because the place in the dialogue is then lost.
    bool broken = false;

    Result<void> fail_read() {
        broken = true;
        return fail(stream->last_error() == net::IoError::timeout ? sentence::timeout
                                                                  : sentence::broken);
    }

    // Takes one line off the front of buffer and leaves the rest for the next call, since one read
    // can bring several lines.
    Result<std::string> read_line() {
        // Where the next search starts; bytes already searched for LF are not searched again after
        // another read.
        std::size_t scanned = 0;
        for (;;) {
            std::size_t nl = buffer.find('\n', scanned);
            if (nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // A line that arrives complete is held to the limit too, not only one still
                // growing.
                if (line.size() > max_reply_line) break;
                return line;
            }
            scanned = buffer.size();
            // No LF so far and already over the limit: give up instead of reading on.
            if (buffer.size() > max_reply_line) break;
            char block[read_block];
            auto n = stream->read_some(block, sizeof block);
            if (!n) return std::move(fail_read()).take_error();
            buffer.append(block, *n);
        }
        broken = true;
        return fail(sentence::protocol);
    }

    // "NNN text", "NNN-text" (more lines follow) or a bare "NNN"; every line of one reply carries
    // the same code.
    Result<Reply> read_reply() {
        if (broken) return fail(sentence::broken);
        Reply reply;
        for (;;) {
            std::string line = QUILL_TRY(read_line());
            // Checked before std::stoi, which would throw on text that is not a number.
            bool shaped =
                line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3,
                                                [](char c) { return c >= '0' && c <= '9'; });
            bool more = shaped && line.size() > 3 && line[3] == '-';
            // "250-SIZE" goes on, "250 OK" and a bare "250" end the reply, "250x" is refused.
            if (shaped && line.size() > 3 && line[3] != '-' && line[3] != ' ') shaped = false;
            int code = shaped ? std::stoi(line.substr(0, 3)) : 0;
            // A code of 0 means that no line has been taken yet, so the first line sets the code
            // for the rest. With 512 lines stored, a further one is refused.
            if (!shaped || (reply.code != 0 && code != reply.code) ||
                reply.lines.size() >= max_reply_lines) {
                broken = true;
                return fail(sentence::protocol);
            }
            reply.code = code;
            // Skips the code and its separator; a bare "250" adds an empty string, so lines has
            // one entry per line received.
            reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
            if (!more) return reply;
        }
    }

    Result<void> write(std::string_view bytes) {
        if (broken) return fail(sentence::broken);
        auto written = stream->write_all(bytes);
        // Part of the bytes may have gone out, so nothing sensible can follow on this connection.
        if (!written) {
            broken = true;
            return fail(stream->last_error() == net::IoError::timeout ? sentence::timeout
                                                                      : sentence::broken);
        }
        return {};
    }

    // Adds the CR LF itself; the caller passes the line without it.
    Result<Reply> command(std::string_view line) {
        std::string out;
        out.reserve(line.size() + 2);
        out.append(line);
        out.append("\r\n");
        QUILL_TRY(write(out));
        return read_reply();
    }

    // A command line that carries a secret: built and wiped in a zeroing buffer.
    Result<Reply> secret_command(std::string_view head, std::string_view secret_bytes) {
        std::string encoded = encode(secret_bytes);
        crypto::SecretString line;
        line.append(head);
        line.append(encoded);
        line.append("\r\n");
        // Wiped before the write, because a failed write returns from the next line at once.
        crypto::wipe_string(encoded);
        QUILL_TRY(write(line.view()));
        return read_reply();
    }

    Result<void> ehlo(const std::string& client_name) {
        auto reply = command("EHLO " + client_name);
        if (!reply) return std::move(reply).take_error();
        if (reply->code != 250) return fail(sentence::ehlo);
        // Replaces the former list as a whole, and only after a 250, so keywords of two EHLO
        // replies never mix.
        extensions.clear();
        // The first line is the server's own greeting, not a keyword.
        for (std::size_t i = 1; i < reply->lines.size(); ++i)
            extensions.push_back(upper_ascii(reply->lines[i]));
        return {};
    }

    // Compares the whole first word: "SIZE" matches "SIZE 1000" but not "SIZEX". The keyword must
    // be upper case, as the stored lines are.
    bool has(std::string_view keyword) const {
        for (const auto& line : extensions) {
            auto w = words(line);
            if (!w.empty() && w.front() == keyword) return true;
        }
        return false;
    }

    // The mechanisms after "AUTH" (or the older "AUTH=" form).
    std::vector<std::string> auth_mechanisms() const {
        std::vector<std::string> out;
        for (const auto& line : extensions) {
            std::string_view rest;
            if (line.rfind("AUTH ", 0) == 0 || line.rfind("AUTH=", 0) == 0)
                rest = std::string_view(line).substr(5);
            else
                continue;
            // "AUTH PLAIN LOGIN" gives PLAIN and LOGIN. The words are copied, so the result does
            // not depend on extensions.
            for (auto w : words(rest)) out.emplace_back(w);
        }
        return out;
    }

    // Needs a connection that is still plain and has had its first EHLO.
    Result<void> upgrade(const Transport& transport, const ConnectSeams& seams) {
        if (!has("STARTTLS")) return fail(sentence::no_starttls);
        auto reply = QUILL_TRY(command("STARTTLS"));
        if (reply.code != 220) return fail(sentence::starttls);
        // Bytes that came after the go-ahead were sent before TLS: taking them as the server's
        // words inside TLS would let anyone on the path speak for it.
        if (!buffer.empty()) {
            broken = true;
            return fail(sentence::protocol);
        }
        // The socket is taken out before the old stream is destroyed, so that the same connection
        // carries on under TLS.
        net::Socket socket = plain->release();
        plain = nullptr;
        stream.reset();
        auto tls = net::TlsStream::create(std::move(socket), transport.server_name, seams.tls);
        // stream is empty here; broken keeps later calls from using it.
        if (!tls) {
            broken = true;
            return fail(sentence::tls_create);
        }
        if (!(*tls)->handshake()) {
            broken = true;
            return fail(sentence::secure);
        }
        stream = std::move(tls).value();
        // The second EHLO replaces what was announced in plain text, so authentication relies on
        // the list received inside TLS.
        return ehlo(transport.client_name);
    }

    // The transport's order decides, not the server's: with xoauth2 before plain and a server
    // offering PLAIN and LOGIN, plain is used. The first match is final; if it is refused, no
    // other mechanism is tried.
    Result<void> authenticate(const Transport& transport) {
        std::vector<std::string> offered = auth_mechanisms();
        auto offers = [&](const char* name) {
            return std::find(offered.begin(), offered.end(), name) != offered.end();
        };
        for (Mechanism m : transport.mechanisms) {
            switch (m) {
                case Mechanism::plain:
                    if (offers("PLAIN")) return auth_plain(transport);
                    break;
                case Mechanism::login:
                    if (offers("LOGIN")) return auth_login(transport);
                    break;
                case Mechanism::xoauth2:
                    if (offers("XOAUTH2")) return auth_xoauth2(transport);
                    break;
            }
        }
        return fail(sentence::no_mechanism);
    }

    // A server that asks for more than it should gets "*", which ends the exchange (RFC 4954).
    Result<void> refuse_challenge() {
        // The answer's code does not matter; reading it keeps the dialogue in step.
        auto reply = command("*");
        if (!reply) return std::move(reply).take_error();
        return fail(sentence::auth);
    }

    Result<void> auth_plain(const Transport& t) {
        // PLAIN separates its fields with NUL; a NUL inside one would shift them.
        if (t.username.find('\0') != std::string::npos ||
            t.secret.view().find('\0') != std::string_view::npos)
            return fail(sentence::auth);
        crypto::SecretString raw;
        // The explicit length is needed: a view made from the bare literal would end at the NUL
        // and be empty. The field before this first NUL, the identity to act as, is left empty.
        raw.append(std::string_view("\0", 1));
        raw.append(t.username);
        raw.append(std::string_view("\0", 1));
        raw.append(t.secret.view());
        auto reply = QUILL_TRY(secret_command("AUTH PLAIN ", raw.view()));
        if (reply.code == 235) return {};
        if (reply.code == 334) return refuse_challenge();
        return fail(sentence::auth);
    }

    Result<void> auth_login(const Transport& t) {
        auto reply = QUILL_TRY(command("AUTH LOGIN"));
        if (reply.code != 334) return fail(sentence::auth);
        // An empty head makes the line just the base64 text. The prompts are not read; the user
        // name is sent first, then the secret.
        reply = QUILL_TRY(secret_command("", t.username));
        if (reply.code != 334) return fail(sentence::auth);
        reply = QUILL_TRY(secret_command("", t.secret.view()));
        if (reply.code == 235) return {};
        if (reply.code == 334) return refuse_challenge();
        return fail(sentence::auth);
    }

    Result<void> auth_xoauth2(const Transport& t) {
        crypto::SecretString raw;
        raw.append("user=");
        raw.append(t.username);
        raw.append("\x01");
        // Kept apart from the separator above: in one literal, the "a" would be read as a further
        // hex digit of the escape.
        raw.append("auth=Bearer ");
        raw.append(t.secret.view());
        raw.append("\x01\x01");
        auto reply = QUILL_TRY(secret_command("AUTH XOAUTH2 ", raw.view()));
        if (reply.code == 235) return {};
        // A refused token comes as a 334 with an error description; an empty line ends that.
        if (reply.code == 334) {
            auto last = command("");
            if (!last) return std::move(last).take_error();
        }
        return fail(sentence::auth);
    }
};

Session::Session(std::unique_ptr<Connection> connection) : c_(std::move(connection)) {}
// Defaulted here and not in the header, because destroying the pointer needs the complete
// Connection.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::open(const Transport& transport, const ConnectSeams& seams) {
    const std::chrono::milliseconds timeout = seams.timeout.value_or(transport.timeout);
    auto endpoints = seams.resolver(transport.host, transport.port);
    if (!endpoints) return fail(sentence::not_found);
    auto socket = net::connect_first(*endpoints, timeout);
    if (!socket) return fail(sentence::unreachable);
    // Set before the socket moves into a stream, so the TLS handshake is bound by the same limits.
    if (!socket->set_receive_timeout(timeout) || !socket->set_send_timeout(timeout))
        return fail(sentence::connection);

    auto c = std::make_unique<Connection>();
    if (transport.security == Security::implicit_tls) {
        auto tls =
            net::TlsStream::create(std::move(socket).value(), transport.server_name, seams.tls);
        if (!tls) return fail(sentence::tls_create);
        if (!(*tls)->handshake()) return fail(sentence::secure);
        c->stream = std::move(tls).value();
    } else {
        auto plain = std::make_unique<net::PlainStream>(std::move(socket).value());
        // Taken before the move below empties the local pointer; the object itself stays where it
        // is.
        c->plain = plain.get();
        c->stream = std::move(plain);
    }

    auto greeting = QUILL_TRY(c->read_reply());
    if (greeting.code != 220) return fail(sentence::greeting);
    QUILL_TRY(c->ehlo(transport.client_name));
    // A failed upgrade returns here, so with starttls no credentials go over the plain stream.
    if (transport.security == Security::starttls) QUILL_TRY(c->upgrade(transport, seams));
    QUILL_TRY(c->authenticate(transport));
    return Session(std::move(c));
}

Result<void> Session::send(const Envelope& envelope, std::string_view message) {
    bool needs_utf8 = !ascii_only(envelope.sender);
    // All addresses are checked before the first command, so a bad one sends nothing. An empty
    // sender is refused as well.
    if (!sendable_address(envelope.sender) || envelope.recipients.empty())
        return fail(sentence::address);
    for (const auto& r : envelope.recipients) {
        if (!sendable_address(r)) return fail(sentence::address);
        needs_utf8 = needs_utf8 || !ascii_only(r);
    }
    // Addresses beyond ASCII only travel where the server takes them (RFC 6531).
    if (needs_utf8 && !c_->has("SMTPUTF8")) return fail(sentence::address);

    std::string mail = "MAIL FROM:<" + envelope.sender + ">";
    if (needs_utf8) mail += " SMTPUTF8";
    auto reply = QUILL_TRY(c_->command(mail));
    if (reply.code != 250) return fail(sentence::mail);
    for (const auto& r : envelope.recipients) {
        reply = QUILL_TRY(c_->command("RCPT TO:<" + r + ">"));
        // 251 also accepts the recipient: the server will forward. One refusal ends the send
        // before DATA, so nobody gets the message.
        if (reply.code != 250 && reply.code != 251) return fail(sentence::rcpt);
    }
    reply = QUILL_TRY(c_->command("DATA"));
    if (reply.code != 354) return fail(sentence::data);
    std::string body = dot_stuff(message);
    // dot_stuff leaves its text empty or ended by CR LF, so this dot stands alone on its line:
    // "Hi" goes out as "Hi\r\n.\r\n".
    body += ".\r\n";
    QUILL_TRY(c_->write(body));
    reply = QUILL_TRY(c_->read_reply());
    if (reply.code != 250) return fail(sentence::data);
    return {};
}

Result<void> Session::noop() {
    auto reply = c_->command("NOOP");
    // Timeouts and lost connections are reported with the same sentence as a refusal.
    if (!reply || reply->code != 250) return fail(sentence::noop);
    return {};
}

void Session::quit() {
    if (!c_->broken) (void)c_->command("QUIT");
    // Makes later commands fail as broken instead of reaching the empty stream, and a second quit
    // do nothing.
    c_->broken = true;
    c_->stream.reset();
}

bool Session::has_extension(std::string_view keyword) const {
    return c_->has(upper_ascii(keyword));
}

}  // namespace quill::platform::smtp
