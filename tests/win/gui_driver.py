"""Drives the updater's window under Wine on a private X server, for the window tests
and scripts/screenshots.

The window runs in gui_host.exe (tests/win/gui_host.cpp): the real window over a
scripted controller. The driver feeds it views, reads back what every control shows,
and acts as a player with xdotool (mouse and keyboard through the X server). Started
with --spy (Host(display, "--spy", window=False)) the host makes no window and its
dumps show the real program's window instead, hidden or not, with that process's id
and priority class.

Environment: TARNOK_GUI_HOST and TARNOK_GUI_HOST_NOBANNER (the two host builds),
TARNOK_EXE (the program itself),
TARNOK_GUI_PREFIX (a Wine prefix used only by the window tests: the DPI is a setting of
the prefix, and Wine's desktop process is bound to the X server it first met) and
TARNOK_GUI_WORK (a scratch folder).
"""

import json
import os
import queue
import shutil
import subprocess
import threading
import time

SRC = os.environ.get("TARNOK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(SRC, "build", "windows")
HOST = os.environ.get("TARNOK_GUI_HOST", os.path.join(BUILD, "tests", "win", "gui_host.exe"))
HOST_NOBANNER = os.environ.get("TARNOK_GUI_HOST_NOBANNER", os.path.join(BUILD, "tests", "win", "gui_host_nobanner.exe"))
PROGRAM = os.environ.get("TARNOK_EXE", os.path.join(BUILD, "TarnokUpdater.exe"))
PREFIX = os.environ.get("TARNOK_GUI_PREFIX", os.path.join(BUILD, "wineprefix-gui"))
WORK = os.environ.get("TARNOK_GUI_WORK", os.path.join(BUILD, "tests", "win", "gui-work"))

# Generous limits: a loaded two-core machine may take many seconds to start Wine.
LONG = 120


def wine_path(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def poll(predicate, timeout=LONG, what="condition"):
    """Calls predicate until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class Display:
    """A private X server (Xvfb) and the Wine prefix of the window tests."""

    def __init__(self, width=1600, height=1200):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), WINEPREFIX=PREFIX, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
        self.env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(WORK, exist_ok=True)
        self.dpi = None

    def run(self, *cmd, check=True):
        return subprocess.run(list(cmd), env=self.env, check=check, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)

    def wine_stop(self):
        self.run("wineserver", "-k", check=False)
        self.run("wineserver", "-w", check=False)

    def set_dpi(self, dpi):
        """Sets the prefix's DPI; every Wine process of this prefix starts afresh."""
        if self.dpi == dpi:
            return
        self.wine_stop()
        if not os.path.exists(os.path.join(PREFIX, "system.reg")):
            self.run("wineboot", "-i")
            self.run("wineserver", "-w", check=False)
        self.run("wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                 "/d", str(dpi), "/f")
        # There is no window manager on this X server: Wine draws the title bar itself.
        self.run("wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Decorated", "/d", "N", "/f")
        self.run("wineserver", "-w", check=False)
        self.dpi = dpi

    def xdotool(self, *args):
        return self.run("xdotool", *[str(a) for a in args]).stdout.decode()

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", "1")

    def screenshot(self, path, crop=None):
        """The whole screen, or the given (x, y, w, h) of it, as PNG."""
        raw = path + ".full.png"
        self.run("import", "-window", "root", raw)
        if crop:
            x, y, w, h = crop
            self.run("convert", raw, "-crop", f"{w}x{h}+{x}+{y}", "+repage", path)
            os.remove(raw)
        else:
            os.replace(raw, path)

    def close(self):
        self.wine_stop()
        self.xvfb.terminate()
        self.xvfb.wait(30)


class Host:
    """One gui_host.exe with its window; send views, read dumps and events."""

    def __init__(self, display, *args, exe=HOST, cwd=None, window=True):
        self.display = display
        self.events = queue.Queue()
        self.err_path = os.path.join(WORK, "host-%d.err" % time.monotonic_ns())
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(["wine", exe, *args], env=display.env, cwd=cwd or WORK, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err)
        self.history, self.pending, self.ended = [], [], False
        threading.Thread(target=self._read, daemon=True).start()
        # The window is up once a dump shows it with its first render.
        if window:
            poll(lambda: (self.dump() or {}).get("window"), what="the window")

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def _send(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def _take(self, timeout):
        """Moves one line from the reader into the history; False when none came."""
        try:
            e = self.events.get(timeout > 0, timeout if timeout > 0 else None)
        except queue.Empty:
            return False
        if e is None:
            self.ended = True
        else:
            self.history.append(e)
            self.pending.append(e)
        return True

    def next(self, kind, timeout=LONG):
        """The next event of the kind not taken yet; a dump is None once the host has ended."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.pending:
                if e.get("event") == kind:
                    self.pending.remove(e)
                    return e
            if self.ended:
                if kind == "dump":
                    return None
                raise AssertionError(f"host ended without a {kind} event; events {self.log()}")
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {kind} event; events {self.log()}")
            self._take(left)

    def dump(self):
        """What the window shows now; None once the host has ended."""
        if self.ended or self.proc.poll() is not None:
            return None
        try:
            self._send({"dump": True})
        except OSError:
            return None
        return self.next("dump")

    def view(self, **fields):
        """Sets view fields; returns the dump after the window has rendered them."""
        self._send({"view": fields})
        return self.next("dump")

    def writing(self, on):
        self._send({"writing": on})
        return self.next("dump")

    def finish_install(self):
        """Lets the held install step (--hold-install) return."""
        self._send({"installed": True})
        return self.next("dump")

    def ask(self, title, text):
        self._send({"ask": [title, text]})
        return self.next("dump")

    def send_end(self):
        self._send({"end": True})

    def log(self):
        """The events so far without the dumps, for failure messages."""
        return [e for e in self.history if e.get("event") != "dump"]

    def events_of(self, kind):
        """Events of the kind that have arrived so far (without waiting), dumps excepted."""
        while self._take(0):
            pass
        return [e for e in self.history if e.get("event") == kind]

    def click(self, control):
        """Clicks a control of the window (by identifier) as a player would."""
        c = self.dump()["controls"][str(control)]
        assert c["visible"] and c["enabled"], c
        self.display.click(c["cx"], c["cy"])

    def box(self, timeout=LONG):
        """Waits for a message box of the host and returns it."""
        def first():
            d = self.dump()
            if d is None:
                raise AssertionError(f"host ended instead of showing a message box; events {self.log()}")
            return (d["boxes"] or [None])[0]
        return poll(first, timeout, "a message box")

    def answer(self, button_id):
        """Clicks a button of the open message box (IDOK 1, IDYES 6, IDNO 7)."""
        b = self.box()
        btn = [x for x in b["buttons"] if x["id"] == button_id]
        assert btn, b
        self.display.click(btn[0]["cx"], btn[0]["cy"])
        # Another box may follow at once; this one has to go.
        same = lambda x: (x["caption"], x["text"]) == (b["caption"], b["text"])  # noqa: E731
        poll(lambda: not any(same(x) for x in (self.dump() or {}).get("boxes", [])), what="the message box to close")
        return b

    def wait_exit(self, timeout=LONG):
        e = self.next("exit", timeout)
        self.proc.wait(timeout)
        return e

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        for f in (self.proc.stdin, self.proc.stdout, self.err):
            try:
                f.close()
            except OSError:
                pass


def grid(path, cols=28, rows=5):
    """A picture scaled down to cols x rows, as RGB bytes."""
    return subprocess.run(["convert", path, "-resize", f"{cols}x{rows}!", "-depth", "8", "rgb:-"],
                          check=True, stdout=subprocess.PIPE).stdout


def grid_distance(a, b):
    """The mean difference of two grids per colour value (0-255); 255 for grids that do not fit."""
    if len(a) != len(b) or not a:
        return 255
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path
