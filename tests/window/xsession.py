"""What the window tests share: an Xvfb display with the session's keyring, private homes, X
helpers (windows, focus, keys, screenshots), the tray as a tray host sees it, and a host process
whose page reports lines on stdout. Checks are counted here; summary() gives the exit status."""

import contextlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

ARTIFACTS = None  # the folder for screenshots, set by session()
TOOLS = ["Xvfb", "xdotool", "xwd", "convert", "xprop", "xwininfo", "gdbus", "gnome-keyring-daemon"]

passed = 0
failed = []

def check(condition, what):
    global passed
    if condition:
        passed += 1
        print(f"  ok    {what}")
    else:
        failed.append(what)
        print(f"  FAIL  {what}")
    return condition


def run(*args, env=None, timeout=30):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout)


def wait_for(predicate, timeout=30.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# ---- display and homes ----------------------------------------------------------------------


def _claim_display():
    """A display number no other session uses, with the X lock file taken as Xvfb itself would.

    Xvfb's -displayfd settles on the first number whose socket it can bind; in a private network
    the abstract socket is always free, so parallel sessions would share ":0" and its socket file,
    which WebKit's sandboxed processes connect through."""
    start = 20 + os.getpid() % 400
    for n in list(range(start, 480)) + list(range(20, start)):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            continue
        lock = f"/tmp/.X{n}-lock"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            try:
                with open(lock) as f:
                    os.kill(int(f.read().strip() or "0"), 0)
                continue
            except (ProcessLookupError, ValueError):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(lock)
                continue
            except (OSError, PermissionError):
                continue
        os.write(fd, f"{os.getpid():10d}\n".encode())
        os.close(fd)
        return n, lock
    raise SystemExit("window: no free X display")


def start_xvfb():
    n, lock = _claim_display()
    read_fd, write_fd = os.pipe()
    # -noreset: by default the server resets when its last client leaves, and closes whatever
    # connected meanwhile; the tests' xdotool polls leave it without clients while the program
    # is still connecting.
    proc = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(write_fd), "-screen", "0",
                             "1600x1000x24", "-nolisten", "tcp", "-noreset"], pass_fds=[write_fd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        proc.kill()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(lock)
        raise SystemExit("window: Xvfb did not start")
    proc.quill_lock = lock
    return proc, f":{number.decode().strip()}"


def make_home(name, base_env):
    root = tempfile.mkdtemp(prefix=f"quill-window-{name}-")
    env = dict(base_env)
    env.update(HOME=root, XDG_DATA_HOME=f"{root}/data", XDG_CACHE_HOME=f"{root}/cache",
               XDG_CONFIG_HOME=f"{root}/config", XDG_RUNTIME_DIR=f"{root}/run")
    os.makedirs(f"{root}/run", mode=0o700)
    return env


def data_dir(env, identifier):
    return os.path.join(env["XDG_DATA_HOME"], identifier)


def start_keyring(base_env):
    """The session's keyring, where the background key keeps its wrapping key; its own folders."""
    root = tempfile.mkdtemp(prefix="quill-window-keyring-")
    for sub in ("home", "data", "run"):
        os.makedirs(f"{root}/{sub}", mode=0o700)
    env = dict(base_env, HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data",
               XDG_RUNTIME_DIR=f"{root}/run")
    proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                             "--components=secrets"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(b"smoke-keyring-login")
    proc.stdin.close()
    if not wait_for(lambda: bus_owner("org.freedesktop.secrets", base_env), timeout=15):
        proc.kill()
        raise SystemExit("window: gnome-keyring did not take the secret service")
    return proc


# ---- X helpers ------------------------------------------------------------------------------

def windows_named(name, env):
    out = run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$", env=env)
    return [w for w in out.stdout.split() if w]


def main_window(pid, env):
    # GTK's small client leader window carries the program's name as well.
    out = run("xdotool", "search", "--pid", str(pid), "--name", "^Quillmarch$", env=env)
    for window in out.stdout.split():
        size = geometry(window, env)
        if size and size[0] >= 300:
            return window
    return None


def root_window(env):
    out = run("xwininfo", "-root", env=env)
    return str(int(re.search(r"Window id: (0x[0-9a-f]+)", out.stdout).group(1), 16))


def focused(env):
    out = run("xdotool", "getwindowfocus", env=env)
    return int(out.stdout.strip()) if out.stdout.strip().isdigit() else None


def map_state(window, env):
    out = run("xwininfo", "-id", window, env=env)
    match = re.search(r"Map State: (\w+)", out.stdout)
    return match.group(1) if match else None


def geometry(window, env):
    out = run("xwininfo", "-id", window, env=env)
    w = re.search(r"Width: (\d+)", out.stdout)
    h = re.search(r"Height: (\d+)", out.stdout)
    return (int(w.group(1)), int(h.group(1))) if w and h else None


def position(window, env):
    """The window's upper left corner on the screen."""
    out = run("xwininfo", "-id", window, env=env).stdout
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
    return (int(x.group(1)), int(y.group(1))) if x and y else None


def screenshot(name, env, dialogs=()):
    """The whole screen. Dialog windows are captured on their own and laid over it: without a
    compositing window manager Xvfb's screen shows them black while their own contents are
    whole."""
    path = os.path.join(ARTIFACTS, name)
    xwd = subprocess.run(["xwd", "-root", "-silent"], env=env, capture_output=True, timeout=30)
    subprocess.run(["convert", "xwd:-", path], input=xwd.stdout, env=env, timeout=30, check=True)
    for window in dialogs:
        where = position(window, env)
        own = subprocess.run(["xwd", "-id", window, "-silent"], env=env, capture_output=True,
                             timeout=30)
        if not (where and own.returncode == 0):
            continue
        layer = path + ".dialog.png"
        subprocess.run(["convert", "xwd:-", layer], input=own.stdout, env=env, timeout=30,
                       check=True)
        subprocess.run(["convert", path, layer, "-geometry", f"+{where[0]}+{where[1]}",
                        "-composite", path], env=env, timeout=30, check=True)
        os.remove(layer)
    return path


def pixel(path, x, y):
    out = run("convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:")
    nums = re.findall(r"\d+", out.stdout)
    return tuple(int(n) for n in nums[:3]) if len(nums) >= 3 else None


def colours_in(path, box):
    x, y, w, h = box
    out = run("convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-unique-colors",
              "-depth", "8", "txt:-")
    return len([line for line in out.stdout.splitlines() if not line.startswith("#")])



def painted(name, env):
    """A screenshot once the page's background colour is on screen, else None."""
    shot = screenshot(name, env)
    return shot if pixel(shot, 1000, 700) == (244, 246, 251) else None


def press(window, key, env):
    run("xdotool", "windowfocus", "--sync", window, env=env)
    run("xdotool", "key", key, env=env)


# ---- the tray, as a tray host sees it -------------------------------------------------------

def bus_owner(name, env):
    out = run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", name,
              env=env)
    match = re.search(r"'([^']+)'", out.stdout)
    return match.group(1) if match else None


def tray_items(owner, env):
    out = run("gdbus", "call", "--session", "--dest", owner, "--object-path",
              "/org/ayatana/NotificationItem/corvalis/Menu", "--method",
              "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []", env=env)
    return {label: int(item) for item, label in
            re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", out.stdout)}


def tray_click(owner, item, env):
    return run("gdbus", "call", "--session", "--dest", owner, "--object-path",
               "/org/ayatana/NotificationItem/corvalis/Menu", "--method",
               "com.canonical.dbusmenu.Event", str(item), "clicked", "<int32 0>", "0", env=env)


# ---- the test host --------------------------------------------------------------------------

class Host:
    def __init__(self, program, env, *args, cwd=None):
        self.control = os.path.join(env["HOME"], "control")
        env = dict(env, QUILL_WINDOW_TEST_CONTROL=self.control)
        self.reports = []
        self.stderr = []
        self.cond = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=cwd)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("REPORT "):
                arrived = time.monotonic()
                with self.cond:
                    self.reports.append(dict(json.loads(line[7:]), arrived=arrived))
                    self.cond.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def named(self, name):
        with self.cond:
            return [r["value"] for r in self.reports if r["name"] == name]

    def wait(self, name, count=1, timeout=60):
        end = time.monotonic() + timeout
        with self.cond:
            while len([r for r in self.reports if r["name"] == name]) < count:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    break
                self.cond.wait(min(left, 0.5))
            values = [r["value"] for r in self.reports if r["name"] == name]
        return values[count - 1] if len(values) >= count else None

    def report(self, index, timeout=60):
        """The report at this place in the order they came, waiting for it."""
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.reports) <= index:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.5))
            return self.reports[index]

    def act(self, letters):
        with open(self.control, "a") as f:
            f.write(letters)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()



def summary(name):
    print(f"{name}: {passed} passed, {len(failed)} failed")
    for what in failed:
        print(f"  failed: {what}")
    return 1 if failed else 0


@contextlib.contextmanager
def session(artifacts, label):
    """An Xvfb display with the keyring on the session bus; yields the base environment."""
    global ARTIFACTS
    for tool in TOOLS:
        if not shutil.which(tool):
            raise SystemExit(f"{label}: {tool} is missing (scripts/install-deps.sh)")
    ARTIFACTS = artifacts
    os.makedirs(ARTIFACTS, exist_ok=True)
    xvfb, display = start_xvfb()
    base_env = dict(os.environ)
    base_env.update(DISPLAY=display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                    # GTK and WebKit keep much of their memory until the process ends.
                    ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1")
    base_env.pop("WAYLAND_DISPLAY", None)
    keyring = start_keyring(base_env)
    try:
        yield base_env
    finally:
        keyring.terminate()
        keyring.wait()
        xvfb.terminate()
        xvfb.wait()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(xvfb.quill_lock)
