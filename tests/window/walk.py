#!/usr/bin/python3
"""The new user's walk in the program's real window under Xvfb (walk.sh starts it in a private
network on a private session bus). The walk host is the program with the walk's script in its
page (tests/window/walk/walk.js); this side answers the page's "world" requests: the mail
servers (window_mail_peers, a process of its own so that they outlive a restart), mouse clicks
and typing through the X server, the native save dialog, window size and screenshots. The
program is ended through its tray item "Beenden" and started again for the locked start.
Screenshots go to <build>/window-artifacts/walk-*.png."""

import email.policy
import email.utils
import glob
import json
import os
import subprocess
import sys
import time
from datetime import datetime, timezone
from email.message import EmailMessage

import xsession
from xsession import (bus_owner, check, colours_in, data_dir, geometry, main_window, make_home,
                      map_state, position, root_window, run, screenshot, tray_click, tray_items,
                      wait_for)

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/debug")
WALK_HOST = os.path.join(BUILD, "tests", "window_walk_host")
PEERS = os.path.join(BUILD, "tests", "window_mail_peers")
IDENTIFIER = "app.quillmarch.desktop"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


class MailPeers:
    """window_mail_peers: one JSON request per line, one answer per line."""

    def __init__(self, env):
        self.proc = subprocess.Popen([PEERS], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline() or "null")
        if not ready:
            raise SystemExit("walk: the mail servers did not start")
        self.ca_file = ready["caFile"]

    def call(self, op, **fields):
        self.proc.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline() or "null")
        if not answer or not answer["ok"]:
            raise RuntimeError(f"mail servers, {op}: {answer and answer['error']}")
        return answer["value"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def rfc822(message):
    """The message as a mail server stores it, and its internal date."""
    mail = EmailMessage(policy=email.policy.SMTP)
    sender = message["from"]
    mail["From"] = email.utils.formataddr((sender["name"], sender["address"]))
    if message.get("to"):
        mail["To"] = ", ".join(email.utils.formataddr((to["name"], to["address"]))
                               for to in message["to"])
    mail["Subject"] = message["subject"]
    date = datetime.fromisoformat(message["date"].replace("Z", "+00:00")).astimezone(timezone.utc)
    mail["Date"] = email.utils.format_datetime(date)
    mail["Message-ID"] = email.utils.make_msgid(domain="quill.test")
    mail.set_content(message["body"])
    for part in message.get("attachments", []):
        maintype, subtype = part["contentType"].split("/")
        mail.add_attachment(part["text"].encode(), maintype=maintype, subtype=subtype,
                            filename=part["filename"])
    internal = f"{date.day:02d}-{MONTHS[date.month - 1]}-{date.year} {date:%H:%M:%S} +0000"
    return mail.as_string(), internal


def subject_of(text):
    parsed = email.message_from_string(text, policy=email.policy.default)
    return str(parsed["Subject"])


def visible_windows(pid, env):
    """The process's viewable windows (xdotool's search lists the root window too)."""
    out = run("xdotool", "search", "--pid", str(pid), "--onlyvisible", ".*", env=env)
    root = root_window(env)
    return [window for window in out.stdout.split() if window != root]


class Walk:
    """One start of the program and the page's requests during it."""

    def __init__(self, env, peers, phase, saves):
        self.env = env
        self.peers = peers
        self.phase = phase
        self.saves = saves
        self.host = xsession.Host(WALK_HOST, env, cwd=saves)
        self.window = None
        self.outcome = None

    def main_window(self):
        if not self.window:
            self.window = wait_for(lambda: main_window(self.host.proc.pid, self.env),
                                   timeout=30)
        return self.window

    def answer(self, seq, body):
        path = f"{self.host.control}.{seq}"
        with open(path + ".tmp", "w") as out:
            json.dump(body, out)
        os.rename(path + ".tmp", path)

    def serve(self, timeout=600):
        """Answers the page until it says it is done; the page's checks count as checks."""
        end = time.monotonic() + timeout
        index = 0
        while self.outcome is None:
            report = self.host.report(index, timeout=max(1, end - time.monotonic()))
            if report is None:
                check(False, f"{self.phase}: the page kept walking (the program "
                             f"{'ended' if self.host.proc.poll() is not None else 'went quiet'})")
                print("".join(self.host.stderr[-30:]))
                return
            index += 1
            value = report["value"]
            if report["name"] == "check":
                detail = "" if value["ok"] else (f" (is {json.dumps(value['actual'], ensure_ascii=False)},"
                                                 f" expected {json.dumps(value['expected'], ensure_ascii=False)})")
                check(value["ok"], f"{self.phase}: {value['what']}{detail}")
            elif report["name"] == "timing":
                # Only reported, never a check: the window's speed is the benchmark's matter.
                since = 1000 * (report["arrived"] - self.host.started)
                print(f"  info  {self.phase}: {value['what']}: {value['ms']:.0f} ms in the page"
                      f" ({value['detail']}), reported {since:.0f} ms after the program's start")
            elif report["name"] == "world":
                try:
                    self.answer(value["seq"], {"value": self.world(value["op"], value["args"])})
                except Exception as failure:  # the page hears it as a rejected command
                    self.answer(value["seq"], {"error": f"{value['op']}: {failure}"})

    def world(self, op, args):
        if op == "phase":
            return self.phase
        if op == "mailbox":
            server = self.peers.call("mailbox", email=args["email"], password=args["password"])
            return {"name": args["name"], "email": args["email"], "password": args["password"],
                    "imapHost": server["imapHost"], "imapPort": server["imapPort"],
                    "smtpHost": server["smtpHost"], "smtpPort": args["smtpPort"]}
        if op == "deliver":
            text, internal = rfc822(args["message"])
            return self.peers.call("deliver", email=args["email"],
                                   folder=args.get("folder", "INBOX"), rfc822=text,
                                   internalDate=internal, flags=[])
        if op == "flags":
            stored = self.peers.call("messages", email=args["email"], folder=args["folder"])
            return {subject_of(m["text"]): {"seen": "\\Seen" in m["flags"],
                                            "flagged": "\\Flagged" in m["flags"]}
                    for m in stored if "\\Deleted" not in m["flags"]}
        if op == "click":
            window = self.main_window()
            left, top = position(window, self.env)
            x = left + round(args["x"] * args["scale"])
            y = top + round(args["y"] * args["scale"])
            run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1", env=self.env)
            return None
        if op == "type":
            run("xdotool", "windowfocus", "--sync", self.main_window(), env=self.env)
            run("xdotool", "type", "--delay", "40", args["text"], env=self.env)
            return None
        if op == "shot":
            return self.shot(args["name"], state=args.get("state"))
        if op == "saveDialog":
            return self.save_dialog(args)
        if op == "cloud":
            return self.peers.call("cloud", accounts=args["accounts"])
        if op == "clickConfirm":
            return self.click_confirm(args)
        if op == "dialogs":
            return self.other_windows()
        if op == "resize":
            window = self.main_window()
            run("xdotool", "windowsize", "--sync", window, str(args["width"]),
                str(args["height"]), env=self.env)
            return geometry(window, self.env)
        if op == "done":
            self.outcome = args
            check(not args.get("failed"), f"{self.phase}: the walk reached its end"
                  + (f" (stopped at: {args['failed']})" if args.get("failed") else ""))
            return None
        raise RuntimeError("unknown request")

    def shot(self, name, window=None, timeout=5, state=None):
        """A screenshot once the window shows more than a blank area. The page asks for one only
        once it has reached and drawn the state the picture is named for, and checks afterwards
        that the state held (walk.js); the pause gives the window time to show that frame."""
        time.sleep(0.5)
        window = window or self.main_window()
        left, top = position(window, self.env)
        width, height = geometry(window, self.env)
        dialogs = [] if window == self.window else [window]

        def taken():
            path = screenshot(f"{name}.png", self.env, dialogs)
            return path if colours_in(path, (left, top, width, height)) > 10 else None

        drawn = wait_for(taken, timeout=timeout, step=0.5)
        what = state or ("the page" if window == self.window else "the dialog")
        check(bool(drawn), f"{self.phase}: {name}.png is painted ({what})")
        return f"{name}.png"

    def save_dialog(self, args):
        main = self.main_window()
        dialog = wait_for(lambda: [w for w in visible_windows(self.host.proc.pid, self.env)
                                   if w != main and (geometry(w, self.env) or (0, 0))[0] >= 300],
                          timeout=30)
        if not dialog:
            raise RuntimeError("no save dialog opened")
        self.shot(args["shot"], window=dialog[0], timeout=20)
        # The dialog opens in the program's working folder with the proposed name; Return saves.
        run("xdotool", "windowfocus", "--sync", dialog[0], env=self.env)
        run("xdotool", "key", "Return", env=self.env)
        saved = wait_for(lambda: glob.glob(os.path.join(self.saves, "*")), timeout=20)
        if not saved:
            raise RuntimeError("the save dialog wrote no file")
        with open(saved[0], encoding="utf-8") as f:
            return {"proposed": os.path.basename(saved[0]), "text": f.read()}

    def click_confirm(self, args):
        # The click opens the page's native question; the page waits in window.confirm until it
        # is answered: Return takes the default "Ja", Escape closes it as "Nein".
        main = self.main_window()
        before = set(self.other_windows())
        left, top = position(main, self.env)
        x = left + round(args["x"] * args["scale"])
        y = top + round(args["y"] * args["scale"])
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1", env=self.env)
        dialog = wait_for(lambda: [w for w in self.other_windows() if w not in before], timeout=20)
        if not dialog:
            return False
        self.shot(args["shot"], window=dialog[0], timeout=20)
        run("xdotool", "windowfocus", "--sync", dialog[0], env=self.env)
        run("xdotool", "key", "Return" if args["answer"] == "yes" else "Escape", env=self.env)
        return bool(wait_for(lambda: dialog[0] not in self.other_windows(), timeout=20))

    def other_windows(self):
        main = self.main_window()
        return sorted(w for w in visible_windows(self.host.proc.pid, self.env) if w != main)

    def quit_by_tray(self):
        # The tray's menu is exported a moment after the window is up; wait for its item, and
        # click again if a click did not reach the program.
        status = None
        for _ in range(3):
            owner = wait_for(lambda: bus_owner(IDENTIFIER, self.env), timeout=20)
            items = wait_for(lambda: tray_items(owner, self.env) if owner else {}, timeout=20)
            if "Beenden" in (items or {}):
                tray_click(owner, items["Beenden"], self.env)
            try:
                status = self.host.proc.wait(15)
                break
            except subprocess.TimeoutExpired:
                status = None
        check(status == 0, f"{self.phase}: the tray item Beenden ends the program with status 0")
        self.host.stop()


def main():
    artifacts = os.path.join(BUILD, "window-artifacts")
    for old in glob.glob(os.path.join(artifacts, "walk-*.png")):
        os.remove(old)
    with xsession.session(artifacts, "walk") as base_env:
        peers = MailPeers(base_env)
        try:
            env = make_home("walk", base_env)
            env["SSL_CERT_FILE"] = peers.ca_file
            saves = os.path.join(env["HOME"], "Gespeichert")
            os.makedirs(saves)
            print("the walk in the real window: first start")
            first = Walk(env, peers, "first start", saves)
            try:
                window = first.main_window()
                check(window is not None and map_state(window, env) == "IsViewable",
                      "first start: the program opens its window")
                first.serve()
            finally:
                if first.host.proc.poll() is None:
                    first.quit_by_tray()
            folder = data_dir(env, IDENTIFIER)
            for name, what in [("credentials.json", "the profile"),
                               ("background-key.dat", "the background key")]:
                path = os.path.join(folder, name)
                stored = open(path, "rb").read() if os.path.isfile(path) else None
                check(stored is not None and b"Mein-App-Passwort" not in stored
                      and b"Anna-Mail-1" not in stored and b"anna.berg@quill.test" not in stored,
                      f"{what} lies in the data folder without a password or address in clear")
            # Background fetch is on: the key it keeps opens the profile at the next start;
            # that start turns background fetch off, so the one after asks for the password.
            for phase in ["next start", "locked start"]:
                print(f"the walk in the real window: {phase}")
                walk = Walk(env, peers, phase, saves)
                try:
                    walk.serve()
                finally:
                    if walk.host.proc.poll() is None:
                        walk.quit_by_tray()
        finally:
            peers.close()
    return xsession.summary("window walk")


if __name__ == "__main__":
    sys.exit(main())
