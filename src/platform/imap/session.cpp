/*
 * Opens an IMAP connection, logs in on it and wraps the commands sent afterwards. connect runs the
 * steps in a fixed order: open_client gets as far as the greeting, one of the two logins follows,
 * and only a logged-in client becomes a Session. A failed connection or login step is reported by
 * its fixed sentence, and the error beneath it is dropped. The Session methods share one pattern:
 * client_.run sends the command, run_ok turns a refusal into an error, and a decoding function
 * turns the reply into the result where there is one.
 */
#include "platform/imap/session.hpp"

#include <sodium.h>

#include <memory>
#include <optional>
#include <utility>

namespace quill::platform::imap {

Result<Client> open_client(const std::string& host, std::uint16_t port, const ConnectSeams& seams) {
    auto endpoints = seams.resolver(host, port);
    if (!endpoints) return fail(sentence::not_found);
    auto socket = net::connect_first(*endpoints, seams.timeouts.connect);
    if (!socket) return fail(sentence::unreachable);
    // The time-outs have to be set while the socket is still at hand, since it is moved into the
    // TLS stream below. Set this early, they are also in place for the handshake.
    if (!socket->set_receive_timeout(seams.timeouts.receive) ||
        !socket->set_send_timeout(seams.timeouts.send))
        return fail(sentence::connection);
    auto name = net::server_name_for(host);
    if (!name) return fail(sentence::server_name);
    auto stream = net::TlsStream::create(std::move(socket).value(), *name, seams.tls);
    if (!stream) return fail(sentence::tls_create);
    // The handshake and the certificate check run inside the greeting read.
    Client client(std::move(stream).value());
    if (!client.read_greeting()) return fail(sentence::secure);
    return client;
}

crypto::SecretString xoauth2_string(std::string_view username, std::string_view access_token) {
    crypto::SecretString s;
    s.append("user=");
    s.append(username);
    // Kept apart from the next literal because a hex escape takes every hex digit that follows:
    // "\x01auth" would read the a as part of the escape.
    s.append("\x01");
    s.append("auth=Bearer ");
    s.append(access_token);
    s.append("\x01\x01");
    return s;
}

Result<void> authenticate_xoauth2(Client& client, std::string_view username,
                                  std::string_view access_token) {
    crypto::SecretString raw = xoauth2_string(username, access_token);
    // raw is captured by reference and lives until this function returns. For user "u" and token
    // "t" it has 22 bytes, so the buffer gets 33: 32 base64 characters and the closing zero, which
    // the resize cuts off.
    auto responder = [&raw](std::string_view) -> Result<std::string> {
        std::string encoded(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL),
                            '\0');
        sodium_bin2base64(encoded.data(), encoded.size(),
                          reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(encoded.find('\0'));
        return encoded;
    };
    auto reply = client.authenticate("XOAUTH2", responder, xoauth2_max_rounds);
    // A broken exchange and a refusal by the server give the same sentence, so the caller cannot
    // tell them apart.
    if (!reply || !reply->ok()) return fail(sentence::xoauth2);
    return {};
}

Result<void> login(Client& client, std::string_view username, std::string_view password) {
    // A credential with a line break cannot be sent; that counts as a failed login.
    auto reply = client.run(Login{username, password});
    if (!reply || !reply->ok()) return fail(sentence::login);
    return {};
}

Result<Session> connect(const LoginData& login_data, const ConnectSeams& seams) {
    auto client = QUILL_TRY(open_client(login_data.host, login_data.port, seams));
    // The presence of a token alone decides, even if it is empty or a password is set too. A
    // failed XOAUTH2 login does not fall back to LOGIN.
    if (login_data.access_token) {
        QUILL_TRY(
            authenticate_xoauth2(client, login_data.username, login_data.access_token->view()));
    } else {
        QUILL_TRY(login(client, login_data.username, login_data.password.view()));
    }
    return Session(std::move(client));
}

// An error from the client passes through unchanged, a completed command without OK becomes
// sentence::refused, and an OK reply is handed back for decoding.
Result<Reply> Session::run_ok(Result<Reply> reply) {
    if (!reply) return reply;
    if (!reply->ok()) return fail(sentence::refused);
    return reply;
}

Result<std::vector<std::string>> Session::capability() {
    auto reply = QUILL_TRY(run_ok(client_.run(Capability{})));
    return capabilities_of(reply);
}

Result<void> Session::noop() {
    QUILL_TRY(run_ok(client_.run(Noop{})));
    return {};
}

Result<void> Session::logout() {
    QUILL_TRY(run_ok(client_.run(Logout{})));
    return {};
}

Result<std::optional<std::string>> Session::personal_namespace() {
    auto reply = QUILL_TRY(run_ok(client_.run(Namespace{})));
    return personal_namespace_of(reply);
}

Result<std::vector<ListEntry>> Session::list(std::string_view reference, std::string_view pattern) {
    auto reply = QUILL_TRY(run_ok(client_.run(List{reference, pattern})));
    return list_entries(reply);
}

Result<std::vector<StatusEntry>> Session::status(std::string_view mailbox, std::string_view items) {
    auto reply = QUILL_TRY(run_ok(client_.run(StatusCommand{mailbox, items})));
    return status_entries(reply);
}

Result<MailboxState> Session::select(std::string_view mailbox) {
    auto reply = QUILL_TRY(run_ok(client_.run(Select{mailbox, false})));
    return mailbox_state(reply);
}

Result<MailboxState> Session::examine(std::string_view mailbox) {
    // The flag is the only difference from select: true asks for EXAMINE, which opens the mailbox
    // read-only.
    auto reply = QUILL_TRY(run_ok(client_.run(Select{mailbox, true})));
    return mailbox_state(reply);
}

Result<std::vector<std::uint32_t>> Session::uid_search(const SearchCriteria& criteria) {
    auto reply = QUILL_TRY(run_ok(client_.run(UidSearch{&criteria})));
    return search_uids(reply);
}

Result<std::vector<FetchData>> Session::uid_fetch(std::string_view set, std::string_view items) {
    auto reply = QUILL_TRY(run_ok(client_.run(UidFetch{set, items})));
    // The reply is not needed again, so it is given away; it can hold whole message bodies.
    return fetch_data(std::move(reply));
}

Result<void> Session::uid_fetch_each(std::string_view set, std::string_view items,
                                     const std::function<void(FetchData&&)>& each) {
    std::optional<Error> unreadable;
    auto reply = client_.run(UidFetch{set, items}, [&](Response&& r) {
        // After the first unreadable item the rest is skipped, but the command still runs to its
        // end. If the third of four items is unreadable, each sees the first two and the fourth is
        // dropped.
        if (unreadable || r.name() != "FETCH") return;
        auto item = fetch_data(std::move(r));
        if (!item) {
            unreadable = std::move(item).take_error();
            return;
        }
        each(std::move(item).value());
    });
    // The command's own failure comes first; the kept decoding error is returned only when the
    // reply was OK.
    QUILL_TRY(run_ok(std::move(reply)));
    if (unreadable) return std::move(*unreadable);
    return {};
}

Result<void> Session::uid_store(std::string_view set, std::string_view action,
                                std::string_view flags) {
    QUILL_TRY(run_ok(client_.run(UidStore{set, action, flags})));
    return {};
}

// There is no fallback to copy and expunge here: a server that rejects the command gives
// sentence::refused.
Result<void> Session::uid_move(std::string_view set, std::string_view mailbox) {
    QUILL_TRY(run_ok(client_.run(UidMove{set, mailbox})));
    return {};
}

Result<void> Session::uid_copy(std::string_view set, std::string_view mailbox) {
    QUILL_TRY(run_ok(client_.run(UidCopy{set, mailbox})));
    return {};
}

// UID EXPUNGE removes only those messages of the set that carry \Deleted, so the flag has to be
// stored first.
Result<void> Session::uid_expunge(std::string_view set) {
    QUILL_TRY(run_ok(client_.run(UidExpunge{set})));
    return {};
}

// An empty optional is still a success: the server took the message but named no UID. Sending it
// again for that reason would store it twice.
Result<std::optional<AppendUid>> Session::append(std::string_view mailbox, std::string_view flags,
                                                 std::string_view message) {
    auto reply = QUILL_TRY(run_ok(client_.run(Append{mailbox, flags, message})));
    return append_uid(reply);
}

}  // namespace quill::platform::imap
