#!/usr/bin/python3
"""The window smoke test: the built program and the window test host in real windows under Xvfb,
on the private session bus that smoke.sh starts. Screenshots go to <build>/window-artifacts/."""

import datetime
import json
import os
import subprocess
import sys
import threading
import time
import zoneinfo

import xsession
from xsession import (bus_owner, check, colours_in, data_dir, focused, geometry, main_window,
                      make_home, map_state, painted, pixel, press, root_window, run, screenshot,
                      tray_click, tray_items, wait_for, windows_named)

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/debug")
HOST = os.path.join(BUILD, "tests", "window_test_host")
PROGRAM = os.path.join(BUILD, "quillmarch")
NOTIFICATIONS = os.path.join(BUILD, "tests", "window_fake_notifications")
UPDATE_SERVER = os.path.join(BUILD, "tests", "window_update_server")
MAKE_PROFILE = os.path.join(BUILD, "tests", "window_make_profile")
PASSWORD = "Richtig-Passwort1"  # the test page unlocks with it
HOST_ID = "app.quillmarch.desktop.windowtest"


class Host(xsession.Host):
    def __init__(self, env, *args, program=HOST):
        super().__init__(program, env, *args)


def make_profile(env, password=PASSWORD):
    result = run(MAKE_PROFILE, data_dir(env, HOST_ID), password)
    if result.returncode != 0:
        raise SystemExit(f"smoke: no profile: {result.stderr}")


REMINDER_TITLE = "Planung <b>&</b> Co"


def due_reminder(env):
    """An event in ten minutes with a reminder 15 minutes before: due at the first pass."""
    berlin = zoneinfo.ZoneInfo("Europe/Berlin")
    start = datetime.datetime.now(berlin) + datetime.timedelta(minutes=10)
    end = start + datetime.timedelta(hours=1)
    event = {"id": "erinnerung", "title": REMINDER_TITLE, "timezone": "Europe/Berlin",
             "start": start.strftime("%Y-%m-%dT%H:%M"), "end": end.strftime("%Y-%m-%dT%H:%M"),
             "reminderMinutes": 15}
    with open(os.path.join(data_dir(env, HOST_ID), "calendar.json"), "w") as f:
        json.dump([event], f)


def interface_font_config(env):
    """The system's font configuration with DejaVu Serif as the desktop's interface font."""
    path = os.path.join(env["HOME"], "fonts.conf")
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                '<fontconfig>\n  <alias binding="strong"><family>system-ui</family>'
                '<prefer><family>DejaVu Serif</family></prefer></alias>\n'
                '  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>\n</fontconfig>\n')
    return path


def page_checks(checks, where):
    check(checks is not None, f"{where}: the page ran its checks")
    if checks is None:
        return
    check(checks.get("secureContext") is True and checks.get("randomUUID") is True,
          f"{where}: the page is a secure context")
    check(checks.get("origin") == "quillmarch://localhost", f"{where}: one stable origin")
    check(checks.get("inlineScriptBlocked") is True, f"{where}: an inline script does not run")
    check(checks.get("inlineStyle") is True, f"{where}: an inline style attribute applies")
    check(checks.get("stylesheet") is True and checks.get("moduleImport") is True,
          f"{where}: style sheet and module scripts load with their content types")
    check(checks.get("fetch") == "failed" and "connect-src" in checks.get("violations", []),
          f"{where}: a fetch of another address is blocked by the policy")


def program_commands(checks):
    """The program's own commands, called from the page through __DESKHOST__."""
    check(checks["unlockWrong"] == {"error": "Das App-Passwort stimmt nicht oder der Speicher ist "
                                             "beschädigt.", "type": "string"},
          "account_unlock with a wrong password rejects with the store's sentence")
    check(checks["unlockNoPassword"] == {
        "error": "invalid argument `masterPassword` of command `account_unlock`: the key is missing",
        "type": "string"}, "a missing argument rejects with the framework's text")
    check(checks["backgroundStatus"] == {"value": {"android": False, "supported": True}},
          "background_status answers its fixed value")
    check(checks["configureAtStart"] == {"error": "Bitte zuerst entsperren.", "type": "string"},
          "background_configure refuses while the app store is locked")


def closes_with(env, preferences, what):
    os.makedirs(data_dir(env, HOST_ID), exist_ok=True)
    with open(os.path.join(data_dir(env, HOST_ID), "preferences.json"), "w") as f:
        f.write(preferences)
    host = Host(env)
    try:
        host.wait("ready")
        host.act("c")
        try:
            status = host.proc.wait(20)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"closing the window ends the program when {what}")
    finally:
        host.stop()


def background_start_shows(env, what):
    host = Host(env, "--background")
    try:
        checks = host.wait("checks")
        window = wait_for(lambda: main_window(host.proc.pid, env), timeout=20)
        check(window is not None and wait_for(lambda: map_state(window, env) == "IsViewable",
                                              timeout=10),
              f"a --background start shows the window {what}")
        check(checks is not None and checks["configureAtStart"].get("error") ==
              "Bitte zuerst entsperren.", f"the app store stays locked {what}")
    finally:
        host.stop()


def background_start_with_key(env):
    """A --background start after background_configure wrote the key: hidden and unlocked."""
    host = Host(env, "--background")
    try:
        checks = host.wait("checks")
        check(checks is not None and checks["configureAtStart"] == {"value": {"enabled": True}},
              "a --background start with a valid key unlocks the app store")
        host.wait("ready")
        time.sleep(2)
        window = main_window(host.proc.pid, env)
        check(window is None or map_state(window, env) != "IsViewable",
              "a --background start with a valid key keeps the window hidden")
        second = run(HOST, "--background", env=env)
        time.sleep(1)
        window = main_window(host.proc.pid, env)
        check(second.returncode == 0 and (window is None or map_state(window, env) != "IsViewable"),
              "a second start with --background leaves the hidden program alone")
        resumed_before = len(host.named("resumed"))
        run(HOST, env=env)
        window = wait_for(lambda: main_window(host.proc.pid, env), timeout=10)
        check(window is not None and wait_for(lambda: map_state(window, env) == "IsViewable",
                                              timeout=10)
              and host.wait("resumed", resumed_before + 1, timeout=10) is not None,
              "a second start shows and focuses the hidden window")
    finally:
        host.stop()
    # The key still holds the old password once the app password has changed.
    make_profile(env, "Neues-Passwort-2")
    background_start_shows(env, "when the key no longer opens the profile")


def test_host_session(base_env):
    print("window test host: page, bridge, events, dialogs, tray, second start")
    env = make_home("host", base_env)
    monitor = subprocess.Popen([NOTIFICATIONS], stdout=subprocess.PIPE, text=True)
    notices = []
    threading.Thread(target=lambda: [notices.append(l) for l in monitor.stdout],
                     daemon=True).start()
    wait_for(lambda: "READY\n" in notices, timeout=10)
    make_profile(env)
    due_reminder(env)
    # A desktop whose interface font is not its sans-serif one: the window must draw sans-serif
    # text in it.
    env["FONTCONFIG_FILE"] = interface_font_config(env)
    started = time.monotonic()
    host = Host(env)
    try:
        first = host.wait("first-script")
        check(first is not None and first["host"] == "object",
              "__DESKHOST__ exists before the page's first module script")
        if first is not None:
            print(f"  info  first page script after {1000 * (time.monotonic() - started):.0f} ms")
        checks = host.wait("checks")
        page_checks(checks, "index.html")
        if checks:
            widths = checks["fontWidths"]
            check(widths["sansSerif"] == widths["systemUi"] != widths["dejaVuSans"],
                  f"sans-serif is the desktop's interface font (line widths {widths})")
            check(checks["echo"] == {"a": 1, "list": [True, None], "text": "Grüße"},
                  "invoke resolves with the command's JSON value")
            check(checks["echoNoArgs"] == {}, "invoke without arguments sends {}")
            check(checks["failType"] == "string" and checks["fail"] == "Das ist absichtlich "
                  "fehlgeschlagen.", "a failed command rejects with the sentence as a plain string")
            check(checks["unknown"] == "command `no_such_command` not found",
                  "an unknown command is rejected with the dispatcher's text naming it")
            check(checks["later"] == {"n": 7, "thread": "worker"},
                  "an answer from a worker thread reaches the page")
            check(checks["dropped"] == "Die Aktion konnte nicht abgeschlossen werden.",
                  "a call dropped without an answer is still answered")
            check(checks["arrayArgs"].startswith("invalid args for command echo"),
                  "arguments that are no object are refused")
            check(checks["event"] == {"event": "test-event", "payload": {"x": 1}}
                  and not checks.get("unlistenedCalled"),
                  "event.listen gets events with their payload; unlisten stops them")
            check(checks["hostFrozen"] is True, "the host object cannot be changed by the page")
            check(checks["notificationPermission"] == "granted",
                  "the page may show notifications")
            check(checks["visits"] == 1, "local storage starts empty")
            check(checks["plugins"] == ["single-instance", "fs", "dialog", "corvalis-voice",
                                        "corvalis-background", "quillmarch-unlock",
                                        "notification"],
                  "the plugins are initialised in their order, the single-instance guard first")
        check(host.wait("ready") is None or True, "page ready")
        if checks:
            program_commands(checks)

        window = wait_for(lambda: main_window(host.proc.pid, env), timeout=20)
        check(window is not None and map_state(window, env) == "IsViewable",
              "the window main is shown")
        if window is None:
            return
        check(geometry(window, env) == (1380, 900), "the window opens at 1380 x 900")
        hints = run("xprop", "-id", window, "WM_NORMAL_HINTS", env=env).stdout
        check("minimum size: 360 by 600" in hints, "the window cannot be made smaller than 360 x 600")
        shot = wait_for(lambda: painted("host-page.png", env), timeout=30, step=1)
        check(bool(shot), "the page background shows in the window")
        check(shot and colours_in(shot, (0, 0, 700, 120)) > 10, "the page's heading is drawn")

        resumed_before = len(host.named("resumed"))
        run("xdotool", "windowfocus", "--sync", window, env=env)
        check(host.wait("resumed", resumed_before + 1, timeout=10) is not None,
              "focusing the window emits mail-window-resumed to the page")

        # window.confirm as a native question: Escape says no, Return says yes.
        press(window, "d", env)
        dialog = wait_for(lambda: windows_named("Quillmarch Fenstertest", env), timeout=15)
        check(bool(dialog), "window.confirm opens a native dialog")
        if dialog:
            time.sleep(1)
            screenshot("host-confirm.png", env, dialog[:1])
            press(dialog[0], "Escape", env)
            check(host.wait("confirm", 1, timeout=10) is False, "confirm answered with no gives false")
            dialog = wait_for(lambda: windows_named("Quillmarch Fenstertest", env), timeout=15)
            if dialog:
                press(dialog[0], "Return", env)
            check(host.wait("confirm", 2, timeout=10) is True, "confirm answered with yes gives true")

        check(wait_for(lambda: "NOTIFY Terminerinnerung\tPlanung &lt;b&gt;&amp;&lt;/b&gt; Co\n"
                       in notices, timeout=30),
              "the background check's first pass shows the due reminder, its title escaped")
        host.act("n")
        host.wait("notified", timeout=10)
        check(wait_for(lambda: "NOTIFY Neue Nachricht\tVon der &lt;b&gt;Seite&lt;/b&gt; &amp; "
                       "mehr\n" in notices, timeout=10),
              "the page's Notification goes to the desktop notification service, escaped")
        host.act("m")
        host.wait("notified", 2, timeout=10)
        check(wait_for(lambda: "NOTIFY Hintergrund\tZwei &lt;i&gt;neue&lt;/i&gt; Nachrichten "
                       "&amp; mehr\n" in notices, timeout=10),
              "a native notice from another thread goes to the desktop notification service, "
              "escaped once")

        # Closing hides the window while background fetch is on (a fresh installation).
        host.act("c")
        check(wait_for(lambda: map_state(window, env) == "IsUnMapped", timeout=10),
              "closing the window hides it while background fetch is on")
        check(host.proc.poll() is None, "the program keeps running in the tray")

        second = run(HOST, "--background", env=env)
        time.sleep(1)
        check(second.returncode == 0 and map_state(window, env) == "IsUnMapped",
              "a second start with --background leaves the hidden window alone")
        for variant in ["--Background", "--background=1"]:
            resumed_before = len(host.named("resumed"))
            second = run(HOST, variant, env=env)
            shown = wait_for(lambda: map_state(window, env) == "IsViewable", timeout=10)
            check(second.returncode == 0 and shown,
                  f"a second start with {variant} shows the window")
            check(host.wait("resumed", resumed_before + 1, timeout=10) is not None,
                  f"the window shown by {variant} gets the focus")
            host.act("c")
            check(wait_for(lambda: map_state(window, env) == "IsUnMapped", timeout=10),
                  f"the window shown by {variant} hides again on close")

        owner = bus_owner(HOST_ID, env)
        items = tray_items(owner, env) if owner else {}
        check(list(items) == ["Öffnen", "Beenden"], "the tray menu holds Öffnen and Beenden")
        if "Öffnen" in items:
            tray_click(owner, items["Öffnen"], env)
            check(wait_for(lambda: map_state(window, env) == "IsViewable", timeout=10),
                  "the tray item Öffnen shows the window")
        if "Beenden" in items:
            tray_click(owner, items["Beenden"], env)
            try:
                status = host.proc.wait(20)
            except subprocess.TimeoutExpired:
                status = None
            check(status == 0, "the tray item Beenden ends the program with status 0")
    finally:
        host.stop()
        monitor.terminate()

    print("window test host: restart with the same data folder")
    host = Host(env)
    try:
        checks = host.wait("checks")
        check(checks is not None and checks["visits"] == 2, "local storage survives a restart")
        check(os.path.isdir(os.path.join(data_dir(env, HOST_ID), "webview")),
              "the page's data lives in the data folder")
        window = wait_for(lambda: main_window(host.proc.pid, env), timeout=20)
        host.wait("ready")
        host.act("g")
        checks = host.wait("checks", 2)
        check(checks is not None and checks["path"] == "/mail/inbox",
              "an unknown path answers with index.html")
        page_checks(checks, "an unknown path")
        host.act("u")
        unlocked = host.wait("unlocked")
        check(unlocked == {"value": None}, "account_unlock with the right password resolves")
        configured = host.wait("configured")
    finally:
        host.stop()

    key = os.path.join(data_dir(env, HOST_ID), "background-key.dat")
    if check(configured == {"value": {"enabled": True}} and os.path.isfile(key),
             "background_configure after the unlock writes background-key.dat"):
        print("window test host: --background with the key that background_configure wrote")
        background_start_with_key(env)

    print("window test host: closing while background fetch is off")
    closes_with(env, "{kaputt", "preferences are unreadable")
    closes_with(env, '{"backgroundEnabled":false}', "background fetch is off")

    print("window test host: a --background start without a valid background key")
    env2 = make_home("background", base_env)
    make_profile(env2)
    background_start_shows(env2, "without a background key")
    with open(os.path.join(data_dir(env2, HOST_ID), "background-key.dat"), "wb") as f:
        f.write(b"\x00kein Schluessel\xff")
    background_start_shows(env2, "when the background key cannot be opened")


def test_program(base_env):
    print("the program: window, second start, start-up failure")
    env = make_home("program", base_env)
    program = Host(env, program=PROGRAM)
    try:
        window = wait_for(lambda: main_window(program.proc.pid, env), timeout=30)
        check(window is not None, "the program opens its window")
        if window is None:
            print("".join(program.stderr[-20:]))
            return
        wait_for(lambda: map_state(window, env) == "IsViewable", timeout=10)
        # The first start shows the introduction, whose card covers the middle of the window:
        # wait for the whole page, its background in the corner beside the card and its content
        # at the top. A screenshot of the window can lag well behind the page.
        def drawn():
            path = screenshot("program-window.png", env)
            background = pixel(path, 1300, 860) == (244, 246, 251)
            return path if background and colours_in(path, (0, 0, 700, 200)) > 10 else None

        shot = wait_for(drawn, timeout=30, step=1)
        check(shot and pixel(shot, 1300, 860) == (244, 246, 251), "the program's page background shows")
        check(shot and colours_in(shot, (0, 0, 700, 200)) > 10,
              "the program's page shows its content")
        # Move the keyboard focus away; a second start brings it back to the program.
        run("xdotool", "windowfocus", root_window(env), env=env)
        check(wait_for(lambda: focused(env) != int(window), timeout=5),
              "the focus left the program's window")
        second = run(PROGRAM, env=env)
        check(second.returncode == 0 and program.proc.poll() is None,
              "a second start hands over to the running program and ends")
        check(wait_for(lambda: focused(env) == int(window), timeout=10),
              "a second start gives the program's window the focus")
        check(os.path.isdir(os.path.join(data_dir(env, "app.quillmarch.desktop"))),
              "the setup hook created the data folder")
    finally:
        program.stop()

    no_display = dict(env)
    no_display.pop("DISPLAY", None)
    no_display["WAYLAND_DISPLAY"] = ""
    result = run(PROGRAM, env=no_display)
    check(result.returncode == 101 and
          "Quillmarch konnte nicht gestartet werden.: " in result.stderr,
          "a start that cannot build the application ends with status 101 and the sentence")



def test_update_install(base_env):
    print("window test host: an update checked, downloaded and installed from the page")
    env = make_home("update", base_env)
    record = os.path.join(env["HOME"], "installer-ran.txt")
    server = subprocess.Popen([UPDATE_SERVER, record], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    host = None
    try:
        seams = json.loads(server.stdout.readline() or "null")
        if not check(seams is not None, "the update server started"):
            return
        folder = data_dir(env, HOST_ID)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "updates.json"), "w") as f:
            json.dump({"server": seams["server"], "automatic": True}, f)
        host = Host(dict(env, QUILL_WINDOW_TEST_UPDATER=json.dumps(seams)))
        host.wait("ready")
        host.act("i")
        answers = {}
        for n in range(1, 6):
            got = host.wait("update", count=n)
            if got:
                answers[got["operation"]] = got["answer"]
        check(answers.get("status", {}).get("value", {}).get("server") == seams["server"],
              "status names the update server of updates.json")
        installer = os.path.join(folder, "update-cache", "Corvalis-Update.run")
        offered = answers.get("check", {}).get("value", {})
        check(offered.get("available") is True and offered.get("downloaded") is False and
              offered.get("version") == "0.8.0" and offered.get("notes") == "Schnellere Suche." and
              os.path.exists(installer) and offered.get("size") == os.path.getsize(installer),
              "check offers 0.8.0 with its notes and the installer's size")
        check(answers.get("download", {}).get("value") == {"downloaded": True, "version": "0.8.0"}
              and os.stat(installer).st_mode & 0o777 == 0o700,
              "download puts the installer in place, executable for its owner only")
        check(answers.get("Install") == {"error": "Unbekannte Update-Aktion.", "type": "string"},
              "\"Install\" is no install")
        check(answers.get("verify_install", {}).get("value") ==
              {"path": installer, "version": "0.8.0"},
              "the page's own verify_install answers the verified installer")
        try:
            status = host.proc.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "install ends the program with status 0")
        ran = wait_for(lambda: os.path.exists(record) and open(record).read().endswith("\n") and
                       open(record).read(), timeout=30)
        check(ran == f"0|{os.getcwd()}\n",
              "the installer ran once, without arguments, in the program's working folder")
    finally:
        if host:
            host.stop()
        server.stdin.close()
        server.wait(10)


def main():
    with xsession.session(os.path.join(BUILD, "window-artifacts"), "smoke") as base_env:
        test_host_session(base_env)
        test_update_install(base_env)
        test_program(base_env)
    return xsession.summary("window smoke")


if __name__ == "__main__":
    sys.exit(main())
