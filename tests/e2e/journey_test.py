#!/usr/bin/env python3
"""The player's whole journey with the real window, under Wine and Xvfb, against the
development site: download, install through the window, play-ready, an update, the
player's own files, and the uninstall that Windows starts from its list of programs.

It starts its own X server and uses its own Wine prefix (TARNOK_GUI_PREFIX), as the window
tests do: Wine's desktop process stays bound to the first X server it met. Environment:
  TARNOK_EXE          a TarnokUpdater.exe whose default site is the journey's site,
                      (the build target TarnokUpdaterJourney, default site http://127.0.0.1:<port>)
                      (the shortcuts and the uninstall entry name the default site, and the
                      uninstall signs out there)
  TARNOK_JOURNEY_PORT the port of that site (default 47811, as the build)
  TARNOK_HELPER       tests/win/uninstall_helper.exe of the same build (reads the window's
                      controls, starts the uninstall command as Windows does)
  TARNOK_JOURNEY_LAYOUT the keyboard layout set on the display with setxkbmap before the
                      window starts (default cz: xdotool types Czech letters only when the
                      layout has them)
  TARNOK_PUBLISH, TARNOK_SOURCE_DIR, TARNOK_E2E_WORK as for e2e_test.py.
  TARNOK_JOURNEY_SHOTS a folder: when set, a screenshot of each stage the window passes
                      through is saved there and its path printed.
The window is read through the helper (control ids 104 folder field, 108 primary button,
110 close; the message box's OK button is 1) and clicked with xdotool at the centre of
each control's screen rectangle.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "win"))
from e2e_test import (DEVSITE, EXE, NEXT_VERSION, VERSION, WINE_RUN, WORK, publish, read, sample_game, tree,  # noqa: E402
                      wine_path, write)
import gui_driver  # noqa: E402

HELPER = os.environ.get("TARNOK_HELPER", "")
PORT = int(os.environ.get("TARNOK_JOURNEY_PORT", "47811"))
PREFIX = gui_driver.PREFIX
SHOTS = os.environ.get("TARNOK_JOURNEY_SHOTS", "")
DRIVE_C = os.path.join(PREFIX, "drive_c")

INSTALL_TITLE = "Instalace Tarnoku"
UNINSTALL_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Tarnok"
APP_PATHS_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Client.exe"
# Control identifiers of the window.
FOLDER_FIELD, PRIMARY, CLOSE = 104, 108, 110


class Done:
    def __init__(self, code, out):
        self.returncode, self.stdout = code, out


def wine(*args, timeout=60):
    """Runs a Windows program and waits for it, not for its pipes (Wine's own helper
    processes may inherit them): the output goes through a file."""
    out_path = os.path.join(WORK, "wine-%d.out" % time.monotonic_ns())
    with open(out_path, "wb") as out:
        code = subprocess.Popen([WINE_RUN, *args], stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, TARNOK_NO_BROWSER="1")).wait(timeout)
    data = read(out_path)
    os.remove(out_path)
    return Done(code, data)


def controls(title):
    """Control id -> (visible, centre x, centre y, text) of the top-level window title."""
    r = wine(HELPER, "controls", title)
    out = {}
    if r.returncode != 0:
        return out
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.rstrip("\r").split("\t")
        if len(parts) < 7:
            continue
        cid, vis, left, top, right, bottom = (int(x) for x in parts[:6])
        out[cid] = (vis == 1, (left + right) // 2, (top + bottom) // 2, "\t".join(parts[6:]))
    return out


def wait_for(what, predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.5)
    raise AssertionError("timed out waiting for " + what)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, timeout=60)


def click(ctl):
    _, x, y, _ = ctl
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")


def reg_value(key, name):
    """A text value of an HKLM key in the 32-bit view, or None. Read through the helper:
    "wine reg query" prints in the console's code page, which has no Czech letters."""
    r = wine(HELPER, "reg", key, name)
    return r.stdout.decode("utf-8") if r.returncode == 0 else None


def key_exists(key):
    return wine(HELPER, "reg", key).returncode == 0


class Journey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A private X server and prefix; every Wine program of the journey uses them.
        cls.display = gui_driver.Display()
        cls.display.set_dpi(96)
        os.environ.update(cls.display.env)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def shot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, "%02d-%s.png" % (len(os.listdir(SHOTS)) + 1, name))
        self.display.screenshot(path)
        print("screenshot:", path, flush=True)

    def setUp(self):
        self.work = os.path.join(WORK, "journey")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.v1 = sample_game(os.path.join(self.work, "v1"), seed=3, files=12)
        write(os.path.join(self.v1, "UOAM", "uoam.exe"), b"MZ uoam")
        self.release = os.path.join(self.work, "release")
        publish(self.v1, self.release, "2026.12.10.1", "--note", "Vítej na Tarnoku")

        self.site_dir = os.path.join(self.work, "site")
        os.makedirs(self.site_dir)
        self.site_log = os.path.join(self.site_dir, "log.json")
        self.url = "http://127.0.0.1:%d" % PORT
        port_file = os.path.join(self.site_dir, "url")
        with open(os.path.join(self.site_dir, "out.txt"), "wb") as out:
            self.site = subprocess.Popen(
                [sys.executable, DEVSITE, "--release", self.release, "--port", str(PORT), "--port-file", port_file,
                 "--auto-confirm", "--interval", "1", "--log", self.site_log, "--max-lifetime", "1200"],
                stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_site)
        wait_for("the site", lambda: os.path.exists(port_file), 20)

        # The folder the player types: a space, Czech letters and an ampersand.
        # Letters that the Czech layout has on its keys: a capital with a caron is not
        # there, and xdotool's remapped spare key for it is missed by Wine now and then.
        self.folder_win = "C:\\Hry & spol\\Tarnok česká hra"
        self.game = os.path.join(DRIVE_C, "Hry & spol", "Tarnok česká hra")
        shutil.rmtree(os.path.join(DRIVE_C, "Hry & spol"), ignore_errors=True)
        self.helper_dir = os.path.join(DRIVE_C, "Program Files", "Tarnok Updater")
        self.desktop = os.path.join(DRIVE_C, "users", "Public", "Desktop")
        self.menu = os.path.join(DRIVE_C, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Tarnok")

    def stop_site(self):
        self.site.terminate()
        self.site.wait(10)

    def logouts(self):
        if not os.path.exists(self.site_log):
            return []
        return json.loads(read(self.site_log))["logouts"]

    def test_download_install_play_update_uninstall(self):
        for tool in (EXE, HELPER):
            self.assertTrue(tool and os.path.exists(tool), "TARNOK_EXE and TARNOK_HELPER must name built programs")

        # Downloaded from the web as TarnokSetup.exe and started with a double click.
        downloads = os.path.join(self.work, "Stažené soubory")
        os.makedirs(downloads)
        setup = os.path.join(downloads, "TarnokSetup.exe")
        shutil.copy(EXE, setup)
        env = dict(os.environ, TARNOK_NO_BROWSER="1")
        # A Czech keyboard, set before Wine reads the keyboard: xdotool types the
        # letters with diacritics only when the layout has them.
        subprocess.run(["setxkbmap", "-layout", os.environ.get("TARNOK_JOURNEY_LAYOUT", "cz")], check=True)
        window = subprocess.Popen([WINE_RUN, setup], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: window.poll() is None and window.kill())

        ctl = wait_for("the install window", lambda: controls(INSTALL_TITLE).get(FOLDER_FIELD), 180)
        self.assertTrue(ctl[0], "the folder field is shown")
        self.shot("instalace")
        # The player replaces the proposed folder and presses Instalovat.
        # Typing right after a layout change sometimes loses the Czech letters under
        # Xvfb; the player looks at the field and types again.
        for _ in range(5):
            click(ctl)
            xdotool("key", "--clearmodifiers", "End", "shift+Home", "BackSpace")
            xdotool("type", "--delay", "30", self.folder_win)
            if controls(INSTALL_TITLE)[FOLDER_FIELD][3] == self.folder_win:
                break
            time.sleep(1)
        self.assertEqual(controls(INSTALL_TITLE)[FOLDER_FIELD][3], self.folder_win)
        self.shot("slozka")
        primary = controls(INSTALL_TITLE)[PRIMARY]
        self.assertEqual(primary[3], "Instalovat")
        click(primary)

        # Elevated install, sign-in (confirmed by the site), the first pass, then Hrát;
        # each headline the window shows on the way is a stage for the screenshots.
        seen = set()

        def ready():
            ctl = controls(INSTALL_TITLE)
            title = ctl.get(101, (False, 0, 0, ""))[3]
            if SHOTS and title and title not in seen:
                seen.add(title)
                self.shot("stav-%d" % len(seen))
            c = ctl.get(PRIMARY)
            return c if c and c[0] and c[3] == "Hrát" else None
        wait_for("Hrát", ready, 600)
        self.shot("hotovo")

        self.assertEqual(sorted(tree(self.game, skip=("tarnok-updater.json", "TarnokUpdater.exe"))),
                         sorted(tree(self.v1)))
        self.assertTrue(os.path.exists(os.path.join(self.game, "TarnokUpdater.exe")))
        self.assertEqual(read(os.path.join(self.helper_dir, "TarnokSetup.exe")), read(EXE))
        self.assertEqual(reg_value(UNINSTALL_KEY, "InstallLocation"), self.folder_win)
        quiet = reg_value(UNINSTALL_KEY, "QuietUninstallString")
        self.assertEqual(quiet, '"C:\\Program Files\\Tarnok Updater\\TarnokSetup.exe" --uninstall --dir "%s" '
                                '--confirmed' % self.folder_win)
        self.assertTrue(key_exists(APP_PATHS_KEY))
        for name in ("Tarnok.lnk", "Tarnok Updater.lnk", "UOAM.lnk"):
            self.assertTrue(os.path.exists(os.path.join(self.desktop, name)), name)
            self.assertTrue(os.path.exists(os.path.join(self.menu, name)), name)
        self.assertEqual(read(os.path.join(self.menu, "Tarnok web.url")),
                         ("[InternetShortcut]\r\nURL=%s\r\n" % self.url).encode())

        # The player closes the window.
        click(controls(INSTALL_TITLE)[CLOSE])
        window.wait(60)

        # A new release with a newer updater; the game folder's own updater brings both:
        # it replaces itself, and the new copy it starts finishes the pass.
        v2 = os.path.join(self.work, "v2")
        shutil.copytree(self.v1, v2)
        write(os.path.join(v2, "data", "file001.mul"), b"changed" * 999)
        write(os.path.join(v2, "data", "new.mul"), b"new" * 5000)
        newer = os.path.join(self.work, "newer", "TarnokUpdater.exe")
        write(newer, read(EXE) + b"\0newer build\0")
        publish(v2, self.release, "2026.12.11.1", "--updater", newer, "--updater-version", NEXT_VERSION)
        own_updater = os.path.join(self.game, "TarnokUpdater.exe")
        r = wine(own_updater, "--cli", timeout=300)
        self.assertEqual(r.returncode, 3, r.stdout)  # relaunched after replacing itself
        wait_for("the relaunched updater's pass",
                 lambda: os.path.exists(os.path.join(self.game, "data", "new.mul")) and
                 json.loads(read(os.path.join(self.game, "tarnok-updater.json"))).get("release") == "2026.12.11.1", 300)
        self.assertEqual(read(own_updater), read(newer))
        self.assertEqual(read(os.path.join(self.game, "data", "new.mul")), b"new" * 5000)

        # Up to date, and no second self-update. While the relaunched copy still holds
        # the folder, a new start gives way silently: the player tries again.
        def up_to_date():
            r = wine(own_updater, "--cli", timeout=300)
            out = r.stdout.decode("utf-8", "replace")
            return r.returncode == 0 and f"hra 2026.12.11.1, updater {VERSION}" in out
        wait_for("an up-to-date pass", up_to_date, 120)

        # The player's own files beside the game.
        write(os.path.join(self.game, "Makra", "léčení.txt"), "moje makro\n")
        write(os.path.join(self.game, "poznámky.txt"), "moje\n")

        # Windows' list of programs runs the quiet uninstall command as it is stored.
        before = len(self.logouts())
        run_err = open(os.path.join(self.work, "uninstall.err"), "wb")
        self.addCleanup(run_err.close)
        uninstall = subprocess.Popen([WINE_RUN, HELPER, "run", quiet], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=run_err)
        # The final box; the player presses its OK button (IDOK, 1).
        def final_box():
            self.assertIsNone(uninstall.poll(), "the uninstall ended without its final box: %s" %
                              read(os.path.join(self.work, "uninstall.err")).decode("utf-8", "replace"))
            return controls("Odinstalace").get(1)
        ok = wait_for("the final box", final_box, 120)
        self.shot("odinstalovano")
        click(ok)
        self.assertEqual(uninstall.wait(120), 0)

        for rel in tree(v2):
            if rel != "settings.ini":  # a seed: handed to the player, the player's now
                self.assertFalse(os.path.exists(os.path.join(self.game, rel)), rel)
        self.assertTrue(os.path.exists(os.path.join(self.game, "settings.ini")))
        for gone in ("tarnok-updater.json", "TarnokUpdater.exe"):
            self.assertFalse(os.path.exists(os.path.join(self.game, gone)), gone)
        self.assertEqual(read(os.path.join(self.game, "Makra", "léčení.txt")), "moje makro\n".encode())
        self.assertEqual(read(os.path.join(self.game, "poznámky.txt")), "moje\n".encode())
        self.assertFalse(key_exists(UNINSTALL_KEY))
        self.assertFalse(key_exists(APP_PATHS_KEY))
        for name in ("Tarnok.lnk", "Tarnok Updater.lnk", "UOAM.lnk"):
            self.assertFalse(os.path.exists(os.path.join(self.desktop, name)), name)
        self.assertFalse(os.path.exists(self.menu))
        self.assertEqual(len(self.logouts()), before + 1, "the site saw the sign-out")

        # The delayed removal: about ten seconds after the system step.
        wait_for("the delayed removal", lambda: not os.path.exists(self.helper_dir), 120)
        self.assertTrue(os.path.exists(self.game), "the player's files keep their folder")
        self.assertFalse(os.path.exists(os.path.join(self.game, "data")), "emptied game folders go")


if __name__ == "__main__":
    unittest.main()
