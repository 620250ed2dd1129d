#!/usr/bin/python3
"""SMTP sink for the integration tests, on Debian's python3-aiosmtpd.

Listens on 127.0.0.1 with implicit TLS (465 in the tests' own network namespace) and with
STARTTLS required before anything else (587). AUTH PLAIN and LOGIN check the users of
<state>/users.json (read at every AUTH); XOAUTH2 is offered when that file names tokens. Every accepted message is
kept as <state>/messages/NNNNNN.eml (the bytes as received) with NNNNNN.json (the envelope);
every command of interest is appended to <state>/events.jsonl. <state>/switches.json, re-read
on every command, makes the sink refuse replies or drop the connection at a given step.
Started by tests/support/smtp_sink.cpp, which writes the files and reads the results.
"""

import argparse
import asyncio
import base64
import itertools
import json
import os
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

DROP_STEPS = ("connect", "ehlo", "starttls", "auth", "mail", "rcpt", "data", "message")


class State:
    def __init__(self, folder):
        self.folder = folder
        self.messages = os.path.join(folder, "messages")
        os.makedirs(self.messages, exist_ok=True)
        self.tokens = self.users().get("xoauth2_tokens", {})
        self.message_ids = itertools.count(1)
        self.session_ids = itertools.count(1)

    def users(self):
        with open(os.path.join(self.folder, "users.json"), encoding="utf-8") as f:
            return json.load(f)

    def passwords(self):
        """Read at every AUTH, so that a test can add a login while the sink runs."""
        return self.users().get("passwords", {})

    def switches(self):
        try:
            with open(os.path.join(self.folder, "switches.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def reply_for(self, command):
        return self.switches().get("replies", {}).get(command)

    def drops_at(self, step):
        return self.switches().get("drop_at") == step

    def event(self, server, name, **fields):
        record = {"event": name, "session": server.sink_session, "port": server.sink_port,
                  "tls": server.sink_tls_active()}
        record.update(fields)
        line = json.dumps(record, ensure_ascii=False) + "\n"
        # One write per line in append mode, so lines never interleave.
        with open(os.path.join(self.folder, "events.jsonl"), "a", encoding="utf-8") as f:
            f.write(line)

    def keep(self, server, session, envelope):
        number = next(self.message_ids)
        stem = os.path.join(self.messages, "%06d" % number)
        with open(stem + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or b"")
        os.rename(stem + ".eml.tmp", stem + ".eml")
        record = {
            "id": number,
            "port": server.sink_port,
            "kind": server.sink_kind,
            "ehlo": session.host_name,
            "auth": text(session.login_data),
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_to": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
        }
        # The envelope appears last: a reader that sees the .json finds the message complete.
        with open(stem + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.rename(stem + ".json.tmp", stem + ".json")
        return number


def text(value):
    if value is None:
        return None
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


class SinkSMTP(SMTP):
    """aiosmtpd's server with the test switches applied before each command."""

    def __init__(self, handler, state, port, kind, **kwargs):
        super().__init__(handler, **kwargs)
        self.sink = state
        self.sink_port = port
        self.sink_kind = kind
        self.sink_session = next(state.session_ids)

    def sink_tls_active(self):
        return self.sink_kind == "implicit" or self._tls_protocol is not None

    def sink_drop(self, step):
        self.sink.event(self, "dropped", step=step)
        if self.transport is not None:
            self.transport.abort()
        if self._handler_coroutine is not None:
            self._handler_coroutine.cancel()

    async def _handle_client(self):
        self.sink.event(self, "connect")
        if self.sink.drops_at("connect"):
            self.sink_drop("connect")
            return
        await super()._handle_client()

    async def smtp_EHLO(self, hostname):
        if self.sink.drops_at("ehlo"):
            return self.sink_drop("ehlo")
        self.sink.event(self, "ehlo", hostname=hostname)
        await super().smtp_EHLO(hostname)

    async def smtp_STARTTLS(self, arg):
        if self.sink.drops_at("starttls"):
            return self.sink_drop("starttls")
        self.sink.event(self, "starttls")
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        if self.sink.drops_at("auth"):
            return self.sink_drop("auth")
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        if self.sink.drops_at("mail"):
            return self.sink_drop("mail")
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        if self.sink.drops_at("rcpt"):
            return self.sink_drop("rcpt")
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        if self.sink.drops_at("data"):
            return self.sink_drop("data")
        await super().smtp_DATA(arg)


class Handler:
    def __init__(self, state):
        self.state = state

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        server.sink.event(server, "mail", address=address, options=mail_options)
        refused = self.state.reply_for("MAIL")
        if refused:
            return refused
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        server.sink.event(server, "rcpt", address=address, options=rcpt_options)
        refused = self.state.reply_for("RCPT")
        only = self.state.switches().get("refuse_rcpt_only")
        if refused and (not only or address in only):
            return refused
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.state.drops_at("message"):
            server.sink_drop("message")
            return "421 4.3.0 never sent: the connection is gone"
        refused = self.state.reply_for("DATA")
        if refused:
            server.sink.event(server, "data", accepted=False)
            return refused
        number = self.state.keep(server, session, envelope)
        server.sink.event(server, "data", accepted=True, id=number)
        return "250 2.0.0 OK queued as %d" % number

    async def auth_XOAUTH2(self, server, args):
        if len(args) > 1:
            try:
                decoded = base64.b64decode(args[1], validate=True)
            except ValueError:
                return AuthResult(success=False, handled=False,
                                  message="501 5.5.2 Can't decode base64")
        else:
            decoded = await server.challenge_auth("", encode_to_b64=False)
            if decoded is MISSING:
                return AuthResult(success=False, handled=True)
        fields = {}
        for part in decoded.decode("utf-8", "replace").split("\x01"):
            if "=" in part:
                name, value = part.split("=", 1)
                fields[name] = value
        user = fields.get("user", "")
        token = fields.get("auth", "")
        token = token[len("Bearer "):] if token.startswith("Bearer ") else None
        refused = self.state.reply_for("AUTH")
        ok = token is not None and self.state.tokens.get(user) == token and not refused
        server.sink.event(server, "auth", mechanism="XOAUTH2", login=user, success=ok)
        if ok:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        # The mechanism's error form: a JSON challenge that the client answers with an empty line.
        status = json.dumps({"status": "401", "schemes": "Bearer", "scope": "mail"})
        answer = await server.challenge_auth(base64.b64encode(status.encode()),
                                             encode_to_b64=False)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False,
                          message=refused or "535 5.7.8 Username and Password not accepted")


def authenticator(state):
    def check(server, session, envelope, mechanism, auth_data):
        login = text(getattr(auth_data, "login", None)) or ""
        password = text(getattr(auth_data, "password", None))
        refused = state.reply_for("AUTH")
        passwords = state.passwords()
        ok = not refused and login in passwords and passwords[login] == password
        state.event(server, "auth", mechanism=mechanism, login=login, success=ok)
        if ok:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False, message=refused)
    return check


async def serve(args):
    state = State(args.state)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(state)
    excluded = [] if state.tokens else ["XOAUTH2"]
    loop = asyncio.get_running_loop()

    def factory(port, kind):
        def make():
            return SinkSMTP(
                handler, state, port, kind,
                hostname="localhost",
                enable_SMTPUTF8=True,
                # The implicit-TLS listener wraps the socket itself: aiosmtpd sees no STARTTLS
                # there, so AUTH must not wait for one.
                tls_context=context if kind == "starttls" else None,
                require_starttls=kind == "starttls",
                auth_require_tls=kind == "starttls",
                auth_required=args.require_auth,
                auth_exclude_mechanism=excluded,
                authenticator=authenticator(state),
                loop=loop,
            )
        return make

    servers = [
        await loop.create_server(factory(args.tls_port, "implicit"), "127.0.0.1",
                                 args.tls_port, ssl=context),
        await loop.create_server(factory(args.starttls_port, "starttls"), "127.0.0.1",
                                 args.starttls_port),
    ]
    ready = os.path.join(args.state, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready + ".tmp", ready)
    await asyncio.gather(*(server.serve_forever() for server in servers))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--starttls-port", type=int, required=True)
    parser.add_argument("--require-auth", action="store_true")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
