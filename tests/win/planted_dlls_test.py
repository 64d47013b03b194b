#!/usr/bin/env python3
"""DLLs planted beside the program: a copy of TarnokUpdater.exe in a folder of its own,
with a stub named after every system DLL that Windows would look for there first (not a
KnownDLL). Wine is told to prefer a DLL beside the program, as Windows does for these
names. Each stub leaves a mark when it is loaded; no road of the program may leave one:
printing the version, the elevated install step, the install window, and a whole update
pass (sign-in, manifest, downloads, install) against the development site, over plain
HTTP and over HTTPS with a certificate the prefix trusts (the TLS road loads libraries
of its own on the first handshake).

Runs in the window tests' Wine prefix on a private X server (see gui_driver.py)."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_driver as g  # noqa: E402

# The program's own version, from the build: a version bump is one edit of the project.
VERSION = os.environ.get("TARNOK_VERSION") or sys.exit("TARNOK_VERSION: the project's version, passed by CTest")

STUB = os.environ["TARNOK_PLANTED_DLL"]
# A Windows program that trusts the test authority in TARNOK_DEVSITE_DIR for the prefix.
TRUST = os.environ["TARNOK_TRUST_CA"]
PUBLISH = os.environ.get("TARNOK_PUBLISH", os.path.join(g.SRC, "build", "native", "tools", "publish", "tarnok-publish"))

# What the program imported once, what the system DLLs it uses load in turn, and what
# libgcrypt and the C runtime load by name.
PLANTED = [
    "bcrypt.dll", "crypt32.dll", "winhttp.dll", "comctl32.dll", "version.dll", "uxtheme.dll", "dwmapi.dll",
    "cryptbase.dll", "profapi.dll", "userenv.dll", "windowscodecs.dll", "secur32.dll", "iphlpapi.dll",
    "winspool.drv", "dbghelp.dll", "wininet.dll", "netapi32.dll", "msimg32.dll", "propsys.dll", "sspicli.dll",
    "cryptsp.dll", "rsaenh.dll", "ncrypt.dll", "dnsapi.dll", "winmm.dll", "msasn1.dll", "wintrust.dll",
    "cryptnet.dll", "dhcpcsvc.dll", "mpr.dll", "netutils.dll", "wkscli.dll", "srvcli.dll", "winnsi.dll",
    "bcryptprimitives.dll", "ntmarta.dll", "textinputframework.dll", "coremessaging.dll", "dsrole.dll",
    "wtsapi32.dll", "apphelp.dll", "uiautomationcore.dll", "oleacc.dll", "mswsock.dll", "schannel.dll",
    "kerberos.dll", "msv1_0.dll", "jsproxy.dll", "nsi.dll", "credui.dll", "negoexts.dll", "pku2u.dll",
]
UNINSTALL = r"HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Tarnok"
MACHINE_KEYS = [UNINSTALL, r"HKLM\SOFTWARE\Wow6432Node\Origin Worlds Online",
                r"HKLM\SOFTWARE\Wow6432Node\Electronic Arts",
                r"HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\App Paths\Client.exe"]
display = None
sites = {}


def make_release():
    """A small release; returns its folder."""
    work = os.path.join(g.WORK, "planted-site")
    shutil.rmtree(work, ignore_errors=True)
    game = os.path.join(work, "game")
    os.makedirs(os.path.join(game, "data"))
    with open(os.path.join(game, "Client.exe"), "wb") as f:
        f.write(b"MZ" + bytes(range(256)) * 64)
    with open(os.path.join(game, "data", "map0.mul"), "wb") as f:
        f.write(bytes(i * 7 % 251 for i in range(70000)))
    subprocess.run([PUBLISH, "build", "--key", os.path.join(g.SRC, "keys", "dev-release.key"), "--version",
                    "2026.12.01.1", "--out", os.path.join(work, "release"), game], check=True,
                   stdout=subprocess.DEVNULL)
    return work


def trusted_certificate():
    """A test authority that the prefix trusts and a certificate for localhost signed by it
    (the live tests' fixture makes them); returns the certificate and its key."""
    tls = os.path.join(g.WORK, "planted-tls")
    fixture = os.path.join(g.SRC, "tests", "client", "devsite-fixture.sh")
    subprocess.run(["sh", fixture, "start", tls, g.SRC], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sh", fixture, "stop", tls], check=True)
    display.run("wine", TRUST, "--gtest_filter=HTTPSSetup.*", check=True)
    return os.path.join(tls, "server.pem"), os.path.join(tls, "server.key")


def start_site(work, tls=None):
    """The release on the development site; returns the site's process and address."""
    port_file = os.path.join(work, "url-https" if tls else "url")
    if os.path.exists(port_file):
        os.remove(port_file)
    proc = subprocess.Popen([sys.executable, os.path.join(g.SRC, "tools", "devsite", "devsite.py"), "--release",
                             os.path.join(work, "release"), "--port", "0", "--port-file", port_file,
                             "--auto-confirm", "--interval", "1", "--max-lifetime", "600"]
                            + (["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = g.poll(lambda: os.path.exists(port_file) and open(port_file).read().strip(), timeout=30, what="the site")
    # The certificate names localhost, not the address.
    return proc, url.replace("://127.0.0.1:", "://localhost:") if tls else url


def setUpModule():
    global display
    display = g.Display()
    display.set_dpi(96)
    work = make_release()
    display.env["TARNOK_DEVSITE_DIR"] = os.path.join(g.WORK, "planted-tls")
    sites["http"] = start_site(work)
    sites["https"] = start_site(work, trusted_certificate())


def tearDownModule():
    for proc, _ in sites.values():
        proc.terminate()
        proc.wait(10)
    display.close()


def drive_c(*parts):
    return os.path.join(g.PREFIX, "drive_c", *parts)


def clear_machine():
    for key in MACHINE_KEYS:
        display.run("wine", "reg", "delete", key, "/f", check=False)
    display.run("wineserver", "-w", check=False)
    for path in [drive_c("Program Files", "Tarnok Updater"), drive_c("tarnok-planted"),
                 drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Tarnok")]:
        shutil.rmtree(path, ignore_errors=True)
    desktop = drive_c("users", "Public", "Desktop")
    for name in ["Tarnok.lnk", "Tarnok Updater.lnk", "UOAM.lnk"]:
        if os.path.exists(os.path.join(desktop, name)):
            os.remove(os.path.join(desktop, name))


class PlantedDlls(unittest.TestCase):
    def setUp(self):
        clear_machine()
        self.addCleanup(clear_machine)
        # A real folder of the prefix (C:\), as a download folder would be.
        self.folder = drive_c("tarnok-planted", "download")
        self.marks = drive_c("tarnok-planted", "marks")
        os.makedirs(self.folder)
        os.makedirs(self.marks)
        self.exe = os.path.join(self.folder, "TarnokSetup.exe")
        shutil.copy(g.PROGRAM, self.exe)
        for name in PLANTED:
            shutil.copy(STUB, os.path.join(self.folder, name))
        stems = ",".join(os.path.splitext(n)[0] if n.endswith(".dll") else n for n in PLANTED)
        self.env = dict(display.env, TARNOK_DLL_MARKS=r"C:\tarnok-planted\marks",
                        # A crash ends the process at once rather than waiting in the debugger.
                        WINEDLLOVERRIDES=f"mscoree,mshtml=;winedbg.exe=d;{stems}=n,b")

    def run_program(self, *args):
        return subprocess.run(["wine", self.exe, *args], env=self.env, cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=g.LONG)

    def take(self, road):
        """Takes one road of the program; returns what went wrong on it, or None."""
        if road == "window":
            p = subprocess.Popen(["wine", self.exe], env=self.env, cwd=self.folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: p.poll() is None and p.kill())
            try:
                wid = g.poll(lambda: display.run("xdotool", "search", "--name", "^Instalace Tarnoku$",
                                                 check=False).stdout.decode().split(), what="the install window")[0]
            except AssertionError as e:
                return str(e)
            # A click on the banner gives the window the keyboard (there is no window manager).
            display.xdotool("mousemove", "--sync", "--window", wid, 280, 60)
            display.xdotool("click", "1")
            display.xdotool("key", "alt+F4")
            code = p.wait(g.LONG)
            return None if code == 0 else f"the window ended with {code}"
        if road.startswith("update pass"):
            site = sites["https" if road.endswith("https") else "http"]
            shutil.rmtree(drive_c("tarnok-planted", "pass"), ignore_errors=True)
            r = subprocess.run(["wine", self.exe, "--cli", "--dir", r"C:\tarnok-planted\pass", "--site", site[1]],
                               env=dict(self.env, TARNOK_NO_BROWSER="1"), cwd=self.folder,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=g.LONG)
            if r.returncode != 0 or "Hra je aktuální".encode() not in r.stdout:
                return repr(r)
            if not os.path.exists(drive_c("tarnok-planted", "pass", "data", "map0.mul")):
                return "the pass installed nothing"
            return None
        if road == "--version":
            r = self.run_program("--version")
            return None if (r.returncode, r.stdout) == (0, f"TarnokUpdater {VERSION}\n".encode()) else repr(r)
        r = self.run_program("--install-system", r"C:\tarnok-planted\game")
        if r.returncode != 0:
            return repr(r)
        if not os.path.exists(drive_c("Program Files", "Tarnok Updater", "TarnokSetup.exe")):
            return "no protected copy in Program Files"
        return None

    def loaded(self):
        display.run("wineserver", "-w", check=False)
        return sorted(os.listdir(self.marks))

    def test_no_road_loads_a_planted_dll(self):
        for road in ["--version", "--install-system", "window", "update pass over http", "update pass over https"]:
            with self.subTest(road=road):
                for mark in os.listdir(self.marks):
                    os.remove(os.path.join(self.marks, mark))
                problem = self.take(road)
                self.assertEqual(self.loaded(), [])
                self.assertIsNone(problem)

if __name__ == "__main__":
    unittest.main(verbosity=2)
