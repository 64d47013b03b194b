#!/usr/bin/env python3
"""End-to-end tests: the real TarnokUpdater.exe under Wine, in console mode, against the
development site on loopback, with releases made by the real tarnok-publish.

Environment (set by CTest): TARNOK_EXE (the Windows executable), TARNOK_PUBLISH (the
native tarnok-publish), TARNOK_SOURCE_DIR, TARNOK_E2E_WORK (a scratch folder), and the
Wine prefix of the test run (WINEPREFIX).
"""

import gzip
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import termios
import time
import unittest
import urllib.request

SRC = os.environ.get("TARNOK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXE = os.environ.get("TARNOK_EXE", "")
INSTALL_DRIVER = os.environ.get("TARNOK_INSTALL_DRIVER", "")
PUBLISH = os.environ.get("TARNOK_PUBLISH", "")
WORK = os.environ.get("TARNOK_E2E_WORK", "/tmp/tarnok-e2e")
KEY = os.path.join(SRC, "keys", "dev-release.key")
DEVSITE = os.path.join(SRC, "tools", "devsite", "devsite.py")
WINE_RUN = os.path.join(SRC, "scripts", "wine-run")
# The program's own version, from the build: a version bump is one edit of the project.
VERSION = os.environ.get("TARNOK_VERSION") or sys.exit("TARNOK_VERSION: the project's version, passed by CTest")
NEXT_VERSION = ".".join(VERSION.split(".")[:-1] + [str(int(VERSION.split(".")[-1]) + 1)])


def wine_path(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root, skip=()):
    """Relative path -> content of every file under root (forward slashes)."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            if not any(rel == s or rel.startswith(s + "/") for s in skip):
                out[rel] = read(full)
    return out


def sample_game(root, seed=1, files=40):
    """A small game folder: an executable, data files of a few sizes, a seed file."""
    shutil.rmtree(root, ignore_errors=True)
    write(os.path.join(root, "Client.exe"), b"MZ" + bytes((i * seed) % 251 for i in range(50000)))
    write(os.path.join(root, "settings.ini"), "[hra]\nhlasitost=5\n")
    for i in range(files):
        size = (i * 7919 + seed * 104729) % 200000
        data = hashlib.sha256(f"{seed}-{i}".encode()).digest() * (size // 32 + 1)
        write(os.path.join(root, "data", f"file{i:03}.mul"), data[:size])
    write(os.path.join(root, "Injection", "script.txt"), f"seed {seed}\n")
    return root


def publish(game, out, version, *extra):
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([PUBLISH, "build", "--key", KEY, "--version", version, "--seed", "settings.ini",
                    *extra, "--out", out, game], check=True, stdout=subprocess.DEVNULL)
    return out


class Site:
    """One development site serving one release directory."""

    def __init__(self, name, release, tls=None, extra=()):
        self.dir = os.path.join(WORK, "site-" + name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.faults = os.path.join(self.dir, "faults.json")
        self.log = os.path.join(self.dir, "log.json")
        write(self.faults, "{}")
        port_file = os.path.join(self.dir, "url")
        with open(os.path.join(self.dir, "out.txt"), "wb") as out:
            self.proc = subprocess.Popen(
                [sys.executable, DEVSITE, "--release", release, "--port", "0", "--port-file", port_file,
                 "--auto-confirm", "--interval", "1", "--faults", self.faults, "--log", self.log,
                 "--max-lifetime", "900"] + (["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []) + list(extra),
                stdout=out, stderr=subprocess.STDOUT)
        for _ in range(200):
            if os.path.exists(port_file) and read(port_file).strip():
                break
            time.sleep(0.05)
        self.url = read(port_file).decode().strip()

    def set_faults(self, faults):
        write(self.faults, json.dumps(faults))
        # The site re-reads the file when its time stamp changes.
        t = time.time() + 1
        os.utime(self.faults, (t, t))

    def requests(self):
        with urllib.request.urlopen(self.url + "/_dev/session/default", timeout=10) as r:
            return json.loads(r.read())["requests"]

    def reports(self):
        if not os.path.exists(self.log):
            return []
        return json.loads(read(self.log))["reports"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Run:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return f"exit {self.code}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


def updater(exe, game, site, *flags, timeout=300, env=None):
    """Runs the updater in console mode and waits for it (not for its pipes: Wine's
    helper processes may inherit them)."""
    base = os.path.join(WORK, "run-%d" % time.monotonic_ns())
    env = dict(env or os.environ, TARNOK_NO_BROWSER="1")
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        p = subprocess.Popen([WINE_RUN, exe, "--cli", "--dir", wine_path(game), "--site", site, *flags],
                             stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        code = p.wait(timeout)
    return Run(code, read(base + ".out").decode("utf-8", "replace"), read(base + ".err").decode("utf-8", "replace"))


def wait_gone(game, timeout=60):
    """Waits until no updater process works on the game folder any more."""
    needle = wine_path(game).encode()
    deadline = time.time() + timeout
    while time.time() < deadline:
        busy = False
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if needle in read(f"/proc/{pid}/cmdline"):
                        busy = True
                except OSError:
                    pass
        if not busy:
            return
        time.sleep(0.3)


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.v1 = sample_game(os.path.join(WORK, "v1"), seed=1)
        cls.rel1 = publish(cls.v1, os.path.join(WORK, "rel1"), "2026.12.01.1", "--note", "První vydání")

    def game_dir(self, name):
        d = os.path.join(WORK, "game-" + name)
        shutil.rmtree(d, ignore_errors=True)
        return d

    def site(self, name, release, tls=None):
        s = Site(name, release, tls)
        self.addCleanup(s.stop)
        return s

    def assertInstalled(self, game, source, own=()):
        got = tree(game, skip=("tarnok-updater.json", ".tarnok-update") + tuple(own))
        want = tree(source)
        self.assertEqual(sorted(got), sorted(want))
        for k in want:
            self.assertEqual(got[k], want[k], k)

    def test_install_update_repair(self):
        game = self.game_dir("main")
        site = self.site("main", self.rel1)

        # A first install into a folder that does not exist yet.
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertIn("Přihlas updater svým účtem", r.out)
        self.assertIn(f"Hra je aktuální – První vydání (hra 2026.12.01.1, updater {VERSION})", r.out)
        self.assertInstalled(game, self.v1)
        state = json.loads(read(os.path.join(game, "tarnok-updater.json")))
        self.assertEqual(state["release"], "2026.12.01.1")
        self.assertEqual([x["body"]["result"] for x in site.reports()], ["ok"])
        self.assertNotIn("access_token", r.err)

        # Up to date: no sign-in, no report.
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("Přihlas updater", r.out)
        self.assertEqual(len(site.reports()), 1)

        # A new release changes, adds and removes files; the player's own file and the
        # seed the player edited stay as they are.
        write(os.path.join(game, "moje", "poznamky.txt"), "moje vlastní\n")
        write(os.path.join(game, "settings.ini"), "[hra]\nhlasitost=9\n")
        v2 = os.path.join(WORK, "v2")
        shutil.rmtree(v2, ignore_errors=True)
        shutil.copytree(self.v1, v2)
        write(os.path.join(v2, "data", "file001.mul"), b"changed" * 1000)
        write(os.path.join(v2, "data", "new.mul"), b"new file" * 3000)
        os.remove(os.path.join(v2, "data", "file002.mul"))
        write(os.path.join(v2, "settings.ini"), "[hra]\nhlasitost=1\n")
        rel2 = publish(v2, os.path.join(WORK, "rel2"), "2026.12.02.1", "--remove", "data/file002.mul")
        site2 = self.site("main2", rel2)
        r = updater(EXE, game, site2.url)
        self.assertEqual(r.code, 0, r)
        self.assertIn("(hra 2026.12.02.1", r.out)
        self.assertEqual(read(os.path.join(game, "moje", "poznamky.txt")), b"moje vlastn\xc3\xad\n")
        self.assertEqual(read(os.path.join(game, "settings.ini")), b"[hra]\nhlasitost=9\n")
        self.assertFalse(os.path.exists(os.path.join(game, "data", "file002.mul")))
        expect = tree(v2)
        expect["settings.ini"] = b"[hra]\nhlasitost=9\n"
        got = tree(game, skip=("tarnok-updater.json", ".tarnok-update", "moje"))
        self.assertEqual(sorted(got), sorted(expect))
        for k in expect:
            self.assertEqual(got[k], expect[k], k)

        # A file changed behind the updater's back with its size and time kept is
        # trusted by a normal pass and restored by a repair pass.
        victim = os.path.join(game, "data", "file010.mul")
        st = os.stat(victim)
        data = bytearray(read(victim))
        data[100] ^= 0xFF
        write(victim, bytes(data))
        os.utime(victim, ns=(st.st_atime_ns, st.st_mtime_ns))
        r = updater(EXE, game, site2.url)
        self.assertEqual(r.code, 0, r)
        self.assertNotEqual(read(victim), read(os.path.join(v2, "data", "file010.mul")))
        r = updater(EXE, game, site2.url, "--repair")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Instalace opravena", r.out)
        self.assertEqual(read(victim), read(os.path.join(v2, "data", "file010.mul")))
        last = site2.reports()[-1]["body"]
        self.assertEqual(last["result"], "repaired")
        self.assertEqual(last["modified"], ["data/file010.mul"])

    def test_pass_through_a_linked_folder_under_wine(self):
        # Under Wine every process reports itself elevated, and Linux players reach their
        # game folders through symbolic links: an ordinary pass installs through one.
        real = self.game_dir("linked-real")
        os.makedirs(real)
        link = os.path.join(WORK, "game-linked")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(real, link)
        self.addCleanup(os.remove, link)
        site = self.site("linked", self.rel1)
        r = updater(EXE, link, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertIn("elevated=true", r.err)
        self.assertInstalled(real, self.v1)
        self.assertTrue(os.path.islink(link))

    def test_tampered_manifest_touches_nothing(self):
        game = self.game_dir("tampered")
        site = self.site("tampered", self.rel1)
        self.assertEqual(updater(EXE, game, site.url).code, 0)
        before = tree(game)

        # The same release with one byte of its payload changed.
        bad = os.path.join(WORK, "rel-tampered")
        shutil.rmtree(bad, ignore_errors=True)
        shutil.copytree(self.rel1, bad)
        env = json.loads(read(os.path.join(bad, "release.json")))
        import base64
        payload = bytearray(base64.b64decode(env["payload"]))
        payload[payload.index(b"2026.12.01.1") + 11] = ord("2")
        env["payload"] = base64.b64encode(bytes(payload)).decode()
        write(os.path.join(bad, "release.json"), json.dumps(env))
        site2 = self.site("tampered2", bad)
        r = updater(EXE, game, site2.url)
        self.assertEqual(r.code, 1, r)
        self.assertIn("CHYBA: Vydání na webu neprošlo kontrolou podpisu", r.out)
        self.assertEqual(tree(game), before)
        reports = site2.reports()
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0]["body"]["result"], "failed")
        self.assertEqual(reports[0]["body"]["release"], "")

    def test_refused_token_signs_in_once_more(self):
        game = self.game_dir("token")
        site = self.site("token", self.rel1)
        self.assertEqual(updater(EXE, game, site.url).code, 0)
        site.set_faults({"manifest": {"refuse_token_once": True}})
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("Žádám web o přihlašovací kód."), 1, r)
        self.assertIn("token refused by the web, signing in again", r.err)

    def test_interrupted_downloads_resume(self):
        game = self.game_dir("resume")
        site = self.site("resume", self.rel1)
        big = max(os.listdir(os.path.join(self.rel1, "blobs")),
                  key=lambda n: os.path.getsize(os.path.join(self.rel1, "blobs", n)))
        sha = big[:-3]
        # The largest blob breaks off after 5,000 bytes once; every blob's first
        # request stalls briefly before it continues.
        site.set_faults({
            "blob/" + sha: [{"truncate": 5000, "count": 1}],
            "blob": [{"stall": 1, "stall_after": 100, "count": 3}],
        })
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertInstalled(game, self.v1)

    def test_killed_install_fetches_only_what_is_missing(self):
        game = self.game_dir("killed")
        site = self.site("killed", self.rel1)
        blobs = sorted(os.listdir(os.path.join(self.rel1, "blobs")),
                       key=lambda n: os.path.getsize(os.path.join(self.rel1, "blobs", n)))
        # The smallest blob (fetched last: largest first) hangs, so the first run is
        # killed while the others are already unpacked in the staging folder.
        site.set_faults({"blob/" + blobs[0][:-3]: {"stall": 600, "stall_after": 0}})
        env = dict(os.environ, TARNOK_NO_BROWSER="1")
        first = subprocess.Popen([WINE_RUN, EXE, "--cli", "--dir", wine_path(game), "--site", site.url],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                 env=env)
        staging = os.path.join(game, ".tarnok-update")

        def unpacked():  # the staging folder keeps blobs in sub-folders
            return {n[:-4] for _, _, files in os.walk(staging) for n in files if n.endswith(".raw")}
        deadline = time.time() + 120
        while time.time() < deadline:
            if len(unpacked()) >= len(blobs) - 1:
                break
            time.sleep(0.2)
        os.kill(first.pid, signal.SIGKILL)
        first.wait()
        wait_gone(game)
        done = unpacked()
        self.assertGreaterEqual(len(done), len(blobs) - 1)

        site.set_faults({})
        before = len(site.requests())
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertInstalled(game, self.v1)
        fetched = {q["path"].rsplit("/", 1)[1] for q in site.requests()[before:] if "/blob/" in q["path"]}
        self.assertEqual(fetched & done, set())  # nothing unpacked before is fetched again
        self.assertEqual(fetched, {b[:-3] for b in blobs} - done)

    def test_self_update_relaunches_and_cleans_up(self):
        # The newer build differs by its bytes, or by an Authenticode signature only:
        # both are replaced and recognised by their hash alike.
        for case in ("appended", "signed"):
            with self.subTest(case):
                self.self_update(case)

    def self_update(self, case):
        game = self.game_dir("self-" + case)
        os.makedirs(game)
        # The game folder's own copy of the updater, and a newer build of it.
        shutil.copy(EXE, os.path.join(game, "TarnokUpdater.exe"))
        newer = os.path.join(WORK, "newer-" + case, "TarnokUpdater.exe")
        if case == "signed":
            write(newer, read(EXE))
            cert, key = code_signing_cert(os.path.join(WORK, "newer-" + case))
            sign(newer, cert, key)
        else:
            write(newer, read(EXE) + b"\0newer build\0")
        rel = publish(self.v1, os.path.join(WORK, "rel-self-" + case), "2026.12.03.1",
                      "--updater", newer, "--updater-version", NEXT_VERSION)
        site = self.site("self-" + case, rel)
        own = os.path.join(game, "TarnokUpdater.exe")
        r = updater(own, game, site.url)
        self.assertEqual(r.code, 3, r)  # the relaunched process finishes the pass
        self.assertIn(f"self-update {VERSION} → {NEXT_VERSION}", r.err)
        deadline = time.time() + 120
        while time.time() < deadline and not any(x["body"]["result"] == "ok" for x in site.reports()):
            time.sleep(0.5)
        self.assertEqual([x["body"]["result"] for x in site.reports()], ["ok"])
        self.assertEqual(read(own), read(newer))
        self.assertInstalled(game, self.v1, own=("TarnokUpdater.exe",) + tuple(
            n for n in os.listdir(game) if n.startswith("TarnokUpdater.exe.")))
        # The next start removes the copy left aside and does not update again.
        wait_gone(game)
        r = updater(own, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([n for n in os.listdir(game) if n.startswith("TarnokUpdater.exe.")], [])
        self.assertNotIn("self-update", r.err)


    def test_console_exit_codes_survive_many_runs(self):
        # A launcher reads the exit code: it must be the pass's, never a kill.
        game = self.game_dir("exitcodes")
        site = self.site("exitcodes", self.rel1)
        self.assertEqual(updater(EXE, game, site.url).code, 0)
        bad = os.path.join(WORK, "site-exitcodes-bad-release")
        shutil.rmtree(bad, ignore_errors=True)
        shutil.copytree(self.rel1, bad)
        env = json.loads(read(os.path.join(bad, "release.json")))
        sig = env["signature"]
        env["signature"] = sig[:10] + ("A" if sig[10] != "A" else "B") + sig[11:]
        write(os.path.join(bad, "release.json"), json.dumps(env))
        bad_site = self.site("exitcodes-bad", bad)
        codes = []
        for i in range(int(os.environ.get("TARNOK_EXIT_RUNS", "8"))):
            ok = i % 2 == 0
            r = updater(EXE, game, site.url if ok else bad_site.url)
            codes.append((0 if ok else 1, r.code))
        # TARNOK_EXIT_RUNS=100 makes this the long count of the exit codes.
        counts = {}
        for pair in codes:
            counts[pair] = counts.get(pair, 0) + 1
        print("exit codes (expected, got): runs", sorted(counts.items()), file=sys.stderr)
        self.assertEqual([want for want, _ in codes], [got for _, got in codes])

    def test_pass_through_a_proxy_from_the_environment(self):
        # HTTPS_PROXY with a real proxy: the site is reached through CONNECT and the
        # pass succeeds. The site has a name (the machine's own), which, unlike
        # localhost, goes through the proxy.
        ca_dir = os.environ.get("TARNOK_DEVSITE_DIR", "")
        self.assertTrue(os.path.exists(os.path.join(ca_dir, "ca.pem")), "the trusted test authority is missing")
        host = socket.gethostname()
        self.assertTrue(socket.gethostbyname(host).startswith("127."), f"{host} must name this machine's loopback")
        work = os.path.join(WORK, "proxy")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
        ext = os.path.join(work, "server.ext")
        write(ext, f"[ext]\nsubjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}",
                        "-keyout", key, "-out", os.path.join(work, "server.csr")], check=True, capture_output=True)
        subprocess.run(["openssl", "ca", "-batch", "-config", os.path.join(ca_dir, "ca.cnf"),
                        "-cert", os.path.join(ca_dir, "ca.pem"), "-keyfile", os.path.join(ca_dir, "ca.key"),
                        "-in", os.path.join(work, "server.csr"), "-extfile", ext, "-extensions", "ext",
                        "-startdate", time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - 86400)),
                        "-days", "30", "-out", cert], check=True, capture_output=True)
        site = self.site("proxy", self.rel1, tls=(cert, key))
        port = site.url.rsplit(":", 1)[1]

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            proxy_port = s.getsockname()[1]
        log = os.path.join(work, "tinyproxy.log")
        conf = os.path.join(work, "tinyproxy.conf")
        write(conf, f"Port {proxy_port}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{log}\"\nLogLevel Connect\n"
                    f"MaxClients 20\nDisableViaHeader Yes\n")
        proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proxy.terminate(), proxy.wait(10)))
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", proxy_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

        game = self.game_dir("proxy")
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env.update(HTTPS_PROXY=f"http://127.0.0.1:{proxy_port}", NO_PROXY="")
        r = updater(EXE, game, f"https://{host}:{port}", env=env)
        if r.code != 0 and "(WinHTTP error 12157)" in r.out:
            # Wine's TLS through the tunnel has failed a handshake now and then on a loaded
            # machine (not reproduced alone); a player's Retry is the second run.
            print("proxy: TLS handshake failed once, retrying:", r.out.strip().splitlines()[-1], file=sys.stderr)
            r = updater(EXE, game, f"https://{host}:{port}", env=env)
        self.assertEqual(r.code, 0, r)
        self.assertInstalled(game, self.v1)
        self.assertIn(f"CONNECT {host}:{port}", read(log).decode("utf-8", "replace"))


def run_exe(*args, timeout=60):
    base = os.path.join(WORK, "exe-%d" % time.monotonic_ns())
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        code = subprocess.Popen([WINE_RUN, EXE, *args], stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL).wait(timeout)
    return Run(code, read(base + ".out").decode("utf-8", "replace"), read(base + ".err").decode("utf-8", "replace"))


def set_remembered_limit(value):
    """The player's remembered download limit in the test prefix; None removes it."""
    key = r"HKCU\Software\Tarnok\Updater"
    if value is None:
        cmd = ["wine", "reg", "delete", key, "/v", "LimitRate", "/f"]
    else:
        cmd = ["wine", "reg", "add", key, "/v", "LimitRate", "/t", "REG_DWORD", "/d", str(value), "/f"]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)

    def test_version_prints_only_the_version(self):
        r = run_exe("--cli", "--site", "ftp://nonsense", "--version")
        self.assertEqual((r.code, r.out, r.err), (0, f"TarnokUpdater {VERSION}\n", ""), r)

    def test_bad_command_lines(self):
        r = run_exe("--nope")
        self.assertEqual(r.code, 2, r)
        self.assertIn("flag provided but not defined: -nope", r.err)
        self.assertIn("-dir string", r.err)
        r = run_exe("-h")
        self.assertEqual(r.code, 0, r)
        self.assertIn("složka hry (výchozí: složka updateru)", r.out + r.err)
        # A malformed speed limit is refused like any bad flag, before anything is done:
        # no message box, no log, no game folder.
        game = os.path.join(WORK, "game-bad-rate")
        shutil.rmtree(game, ignore_errors=True)
        for value in ("1.5M", "abc", "-1", "", "1MB", "10 k", "99999999999G"):
            with self.subTest(value=value):
                r = run_exe("--limit-rate", value, "--cli", "--dir", wine_path(game), timeout=30)
                self.assertEqual(r.code, 2, r)
                self.assertIn(f'invalid value "{value}" for flag -limit-rate: not a rate in bytes per second', r.err)
                self.assertIn("-limit-rate RATE", r.err)
                self.assertNotIn("TarnokUpdater 1.0.11 (", r.err)  # the start-up log line
                self.assertFalse(os.path.exists(game))
        r = run_exe("--cli", "--site", "http://example.com", "--dir", "C:\\x")
        self.assertEqual(r.code, 2, r)
        self.assertIn("fatal: ", r.err)

    def test_the_console_takes_the_flag_or_the_remembered_limit(self):
        # An up-to-date game needs no download: each run only says which limit it took.
        game = os.path.join(WORK, "game-limit")
        shutil.rmtree(game, ignore_errors=True)
        rel = publish(sample_game(os.path.join(WORK, "v-limit"), files=2), os.path.join(WORK, "rel-limit"),
                      "2026.12.01.1")
        site = Site("limit", rel)
        self.addCleanup(site.stop)
        self.addCleanup(set_remembered_limit, None)
        # A limit far above any loopback speed here: other tests of this prefix may run meanwhile.
        set_remembered_limit(1 << 30)
        cases = [((), "download limit: 1073741824 bytes per second (remembered)"),
                 (("--limit-rate", "512k"), "download limit: 524288 bytes per second\n"),
                 (("--limit-rate=2M",), "download limit: 2097152 bytes per second\n"),
                 (("--limit-rate", "0"), None)]
        for flags, line in cases:
            with self.subTest(flags=flags):
                r = updater(EXE, game, site.url, *flags)
                self.assertEqual(r.code, 0, r)
                if line:
                    self.assertIn(line, r.err)
                else:
                    self.assertNotIn("download limit", r.err)
        set_remembered_limit(None)
        self.assertNotIn("download limit", updater(EXE, game, site.url).err)

    def test_second_instance_for_the_same_folder_gives_way(self):
        game = os.path.join(WORK, "game-instance")
        shutil.rmtree(game, ignore_errors=True)
        site = Site("instance", EndToEnd.rel1 if hasattr(EndToEnd, "rel1") else
                    publish(sample_game(os.path.join(WORK, "v-instance"), files=2), os.path.join(WORK, "rel-instance"),
                            "2026.12.01.1"))
        self.addCleanup(site.stop)
        site.set_faults({"device": {"delay": 30}})
        env = dict(os.environ, TARNOK_NO_BROWSER="1")
        first = subprocess.Popen([WINE_RUN, EXE, "--cli", "--dir", wine_path(game), "--site", site.url],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                 env=env)
        self.addCleanup(lambda: (first.kill(), first.wait()))
        deadline = time.time() + 60
        while time.time() < deadline and not os.path.exists(os.path.join(game, "tarnok-updater.json")):
            time.sleep(0.2)
        # The same folder spelled in another letter case, with a trailing separator.
        other = wine_path(game).upper() + "\\"
        start = time.time()
        r = run_exe("--cli", "--dir", other, "--site", site.url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "", r)  # it never ran a pass
        self.assertLess(time.time() - start, 25)
        self.assertIsNone(first.poll())


def prefix_path(win):
    """The Linux path of a Windows path in the test run's Wine prefix (C: or Z:)."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    drive, rest = win[0].lower(), win[2:].replace("\\", "/").lstrip("/")
    return "/" + rest if drive == "z" else os.path.join(prefix, "drive_" + drive, rest)


def reg_query(key):
    """The values of an HKLM key in the 32-bit view, as `reg query` prints them; None
    when the key is absent."""
    p = subprocess.run([WINE_RUN, "reg", "query", "HKLM\\" + key, "/reg:32"], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    if p.returncode != 0:
        return None
    values = {}
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split("    ")
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
        elif len(parts) == 2 and parts[1].startswith("REG_"):
            values[parts[0]] = ""
    return values


def reg_delete(key):
    subprocess.run([WINE_RUN, "reg", "delete", "HKLM\\" + key, "/reg:32", "/f"], capture_output=True,
                   stdin=subprocess.DEVNULL, timeout=60)


def read_lnk(path):
    """Target, arguments, working folder, icon and description of a shell link file."""
    data = read(path)
    assert data[:4] == b"\x4c\0\0\0", path
    flags = int.from_bytes(data[0x14:0x18], "little")
    icon_index = int.from_bytes(data[0x38:0x3C], "little", signed=True)
    pos = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        pos += 2 + int.from_bytes(data[pos:pos + 2], "little")
    target = ""
    if flags & 0x2:  # HasLinkInfo: the local base path, in the system code page
        info = data[pos:pos + int.from_bytes(data[pos:pos + 4], "little")]
        if int.from_bytes(info[8:12], "little") & 0x1:
            start = int.from_bytes(info[16:20], "little")
            target = info[start:info.index(b"\0", start)].decode("latin-1")
        pos += len(info)
    strings = {}
    for bit, name in ((0x4, "description"), (0x8, "relative"), (0x10, "workdir"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            n = int.from_bytes(data[pos:pos + 2], "little")
            unicode = flags & 0x80
            size = n * 2 if unicode else n
            raw = data[pos + 2:pos + 2 + size]
            # Wine counts the terminating zero in the length; Windows does not.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            pos += 2 + size
    return {"target": target, "arguments": strings.get("arguments", ""), "workdir": strings.get("workdir", ""),
            "icon": "%s,%d" % (strings.get("icon", ""), icon_index), "description": strings.get("description", "")}


HELPER = "C:\\Program Files\\Tarnok Updater\\TarnokSetup.exe"
DESKTOP = "C:\\users\\Public\\Desktop"
MENU = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tarnok"
UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnok"
MACHINE_KEYS = ("SOFTWARE\\Origin Worlds Online", "SOFTWARE\\Electronic Arts\\EA Games\\Ultima Online Classic",
                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe", UNINSTALL)


def clean_machine():
    for key in MACHINE_KEYS:
        reg_delete(key)
    # The parents of the EA key, when nothing else lives there.
    for key in ("SOFTWARE\\Electronic Arts\\EA Games", "SOFTWARE\\Electronic Arts"):
        p = subprocess.run([WINE_RUN, "reg", "query", "HKLM\\" + key, "/reg:32"], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        lines = [x for x in p.stdout.decode("utf-8", "replace").splitlines() if x.strip()]
        if p.returncode == 0 and len(lines) == 1:
            reg_delete(key)
    for name in ("Tarnok.lnk", "Tarnok Updater.lnk", "UOAM.lnk"):
        try:
            os.remove(os.path.join(prefix_path(DESKTOP), name))
        except FileNotFoundError:
            pass
    shutil.rmtree(prefix_path(MENU), ignore_errors=True)
    shutil.rmtree(os.path.dirname(prefix_path(HELPER)), ignore_errors=True)


class FreshInstall(unittest.TestCase):
    """A player downloads TarnokSetup.exe and installs the game into a new folder."""

    def test_fresh_install_makes_a_whole_installation(self):
        os.makedirs(WORK, exist_ok=True)
        clean_machine()
        self.addCleanup(clean_machine)
        v1 = sample_game(os.path.join(WORK, "v-fresh"), seed=3, files=5)
        # The release carries this very program as its updater, as a shard's release does.
        rel = publish(v1, os.path.join(WORK, "rel-fresh"), "2026.12.05.1", "--updater", EXE,
                      "--updater-version", VERSION)
        site = Site("fresh", rel)
        self.addCleanup(site.stop)
        download = os.path.join(WORK, "Stažené soubory")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        setup = os.path.join(download, "TarnokSetup.exe")
        shutil.copy(EXE, setup)
        game = os.path.join(WORK, "Hry", "Tarnok fresh")
        shutil.rmtree(os.path.dirname(game), ignore_errors=True)
        f = wine_path(game)
        env = dict(os.environ, TARNOK_NO_BROWSER="1")

        # The console cannot choose a folder: it says so and touches nothing.
        r = run_exe_at(setup, "--cli", "--site", site.url)
        self.assertEqual(r.code, 2, r)
        self.assertIn("Instalace v konzoli není", r.err)
        self.assertIsNone(reg_query(UNINSTALL))

        # Install, as the window's button does: the elevated step runs in the real program.
        p = subprocess.run([WINE_RUN, INSTALL_DRIVER, wine_path(setup), f], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace"))
        program = read(EXE)
        own = os.path.join(game, "TarnokUpdater.exe")
        self.assertEqual(read(own), program)
        self.assertEqual(read(prefix_path(HELPER)), program)

        entry = reg_query(UNINSTALL)
        self.assertIsNotNone(entry)
        command = '"%s" --uninstall --dir "%s"' % (HELPER, f)
        for name, want in (("DisplayName", "Tarnok"), ("Publisher", "Tarnok Team"), ("DisplayVersion", VERSION),
                           ("InstallLocation", f), ("DisplayIcon", f + "\\Client.exe"),
                           ("UninstallString", command), ("QuietUninstallString", command + " --confirmed"),
                           ("NoModify", "0x1"), ("NoRepair", "0x1"), ("InstallDate", time.strftime("%Y%m%d"))):
            self.assertEqual(entry.get(name), want, name)
        self.assertTrue(entry["URLInfoAbout"].startswith("https://"))
        uo = reg_query("SOFTWARE\\Origin Worlds Online\\Ultima Online\\1.0")
        self.assertEqual(uo, {"ExePath": f + "\\client.exe", "InstCDPath": f, "StartExePath": f + "\\uo.exe",
                              "PatchExePath": f + "\\uopatch.exe", "Upgraded": "Yes"})
        self.assertEqual(reg_query("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Client.exe"),
                         {"(Default)": f + "\\Client.exe"})
        self.assertEqual(reg_query("SOFTWARE\\Electronic Arts\\EA Games\\Ultima Online Classic"),
                         {"GameExecutionPath": "UO.exe", "InstallDir": f})

        for folder in (DESKTOP, MENU):
            links = {n: read_lnk(os.path.join(prefix_path(folder), n)) for n in ("Tarnok.lnk", "Tarnok Updater.lnk")}
            self.assertEqual(links["Tarnok.lnk"], {
                "target": f + "\\Client.exe", "arguments": "", "workdir": f, "icon": f + "\\Client.exe,0",
                "description": "Ultima Online – Tarnok"})
            self.assertEqual(links["Tarnok Updater.lnk"], {
                "target": f + "\\TarnokUpdater.exe", "arguments": "", "workdir": f, "icon": HELPER + ",0",
                "description": "Aktualizace hry Tarnok"})
            self.assertTrue(os.path.exists(os.path.join(prefix_path(folder), "UOAM.lnk")))
        self.assertEqual(read(os.path.join(prefix_path(MENU), "Tarnok web.url")),
                         b"[InternetShortcut]\r\nURL=" + entry["URLInfoAbout"].encode() + b"\r\n")

        # The player starts the game folder's own copy, which signs in and fetches the game.
        base = os.path.join(WORK, "fresh-run")
        with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
            code = subprocess.Popen([WINE_RUN, own, "--cli", "--site", site.url], stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, env=env).wait(300)
        r = Run(code, read(base + ".out").decode("utf-8", "replace"), read(base + ".err").decode("utf-8", "replace"))
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"(hra 2026.12.05.1, updater {VERSION})", r.out)
        self.assertNotIn("self-update", r.err)
        self.assertInstalled(game, v1)
        self.assertTrue(os.path.exists(os.path.join(game, "Client.exe")))  # what the shortcuts start

        # Another installation took the game's keys; a repair pass offers to put them back.
        subprocess.run([WINE_RUN, "reg", "add", "HKLM\\SOFTWARE\\Origin Worlds Online\\Ultima Online\\1.0",
                        "/v", "InstCDPath", "/d", "C:\\Jina hra", "/f", "/reg:32"], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
        wait_gone(game)
        with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
            p = subprocess.Popen([WINE_RUN, own, "--cli", "--repair", "--site", site.url], stdout=out, stderr=err,
                                 stdin=subprocess.PIPE, env=env)
            p.stdin.write("a\n".encode())
            p.stdin.close()
            code = p.wait(300)
        r = Run(code, read(base + ".out").decode("utf-8", "replace"), read(base + ".err").decode("utf-8", "replace"))
        self.assertEqual(r.code, 0, r)
        self.assertIn("Opravit instalaci", r.out)
        self.assertEqual(reg_query("SOFTWARE\\Origin Worlds Online\\Ultima Online\\1.0")["InstCDPath"], f)

        # The next release carries a signed build of the updater: the game's copy replaces
        # itself with it, and a repair typed into a command prompt, answered "a", puts the
        # keys back and renews the protected copy from it. Both steps compare hashes, so
        # a signature must change nothing.
        signed = os.path.join(WORK, "signed-fresh", "TarnokUpdater.exe")
        write(signed, read(EXE))
        sign(signed, *code_signing_cert(os.path.dirname(signed)))
        rel2 = publish(v1, os.path.join(WORK, "rel-fresh-signed"), "2026.12.05.2", "--updater", signed,
                       "--updater-version", NEXT_VERSION)
        site2 = Site("fresh-signed", rel2)
        self.addCleanup(site2.stop)
        wait_gone(game)
        r = updater(own, game, site2.url)
        self.assertEqual(r.code, 3, r)
        self.assertIn(f"self-update {VERSION} → {NEXT_VERSION}", r.err)
        deadline = time.time() + 120
        while time.time() < deadline and not any(x["body"]["result"] == "ok" for x in site2.reports()):
            time.sleep(0.5)
        wait_gone(game)
        self.assertEqual(read(own), read(signed))
        self.assertEqual(read(prefix_path(HELPER)), program)
        subprocess.run([WINE_RUN, "reg", "add", "HKLM\\SOFTWARE\\Origin Worlds Online\\Ultima Online\\1.0",
                        "/v", "InstCDPath", "/d", "C:\\Jina hra", "/f", "/reg:32"], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
        text = in_console("TarnokUpdater.exe", "--cli", "--repair", "--site", site2.url, answer="a", cwd=game,
                          timeout=300)
        self.assertIn("Záznamy hry v registrech Windows ukazují jinam než do " + f, text.replace("\n", ""))
        self.assertEqual(reg_query("SOFTWARE\\Origin Worlds Online\\Ultima Online\\1.0")["InstCDPath"], f, text)
        self.assertEqual(read(prefix_path(HELPER)), read(signed))

    def assertInstalled(self, game, source):
        got = tree(game, skip=("tarnok-updater.json", ".tarnok-update", "TarnokUpdater.exe"))
        want = tree(source)
        self.assertEqual(sorted(got), sorted(want))
        for k in want:
            self.assertEqual(got[k], want[k], k)


def run_exe_at(exe, *args, timeout=120):
    base = os.path.join(WORK, "exe-%d" % time.monotonic_ns())
    env = dict(os.environ, TARNOK_NO_BROWSER="1")
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        code = subprocess.Popen([WINE_RUN, exe, *args], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=env).wait(timeout)
    return Run(code, read(base + ".out").decode("utf-8", "replace"), read(base + ".err").decode("utf-8", "replace"))


def code_signing_cert(folder):
    """A throw-away self-signed code-signing certificate and its key."""
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, "sign.pem"), os.path.join(folder, "sign.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Tarnok test signing", "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=digitalSignature", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def sign(exe, cert, key, check=True):
    """Signs through the same script as the build's signing step."""
    return subprocess.run(["cmake", f"-DEXE={exe}", f"-DCERT={cert}", f"-DKEY={key}",
                           "-P", os.path.join(SRC, "cmake", "sign-exe.cmake")],
                          check=check, capture_output=True, text=True)


def verify_signature(exe, cert):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", exe],
                          capture_output=True, text=True)


def in_console(*args, answer=None, cwd=None, timeout=120):
    """Runs a command line in cmd.exe on a terminal, as a player typing it does: Wine's
    console host draws on the pseudo-terminal. Types `answer` at the first question.
    Returns what appeared, without the escape sequences and carriage returns."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TARNOK_NO_BROWSER"] = "1"
        if cwd:
            os.chdir(cwd)
        # Enter arrives as a carriage return, as from a keyboard, not turned into a line feed.
        attrs = termios.tcgetattr(0)
        attrs[0] &= ~termios.ICRNL
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        os.execvp(WINE_RUN, [WINE_RUN, "cmd", "/c", *args])
    out = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
            if answer is not None and b"[a/N]" in out:
                os.write(fd, answer.encode() + b"\r")
                answer = None
    os.close(fd)
    os.waitpid(pid, 0)
    text = out.decode("utf-8", "replace")
    # The console host draws a run of blanks as a cursor move to the right.
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r", "")


class Shipping(unittest.TestCase):
    """What a shard ships: a signed executable, the relink kit, a console a player can use."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)

    def test_signing_step(self):
        work = os.path.join(WORK, "signing")
        shutil.rmtree(work, ignore_errors=True)
        cert, key = code_signing_cert(work)
        _, other_key = code_signing_cert(os.path.join(work, "other"))
        exe = os.path.join(work, "TarnokUpdater.exe")
        shutil.copy(EXE, exe)
        self.assertNotEqual(verify_signature(exe, cert).returncode, 0)
        sign(exe, cert, key)
        v = verify_signature(exe, cert)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        self.assertIn("Subject: /CN=Tarnok test signing", v.stdout)
        r = run_exe_at(exe, "--version")
        self.assertEqual((r.code, r.out), (0, f"TarnokUpdater {VERSION}\n"), r)
        # A key that does not belong to the certificate: a clear error, the file as it was.
        before = read(exe)
        bad = sign(exe, cert, other_key, check=False)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("osslsigncode could not sign", bad.stderr)
        self.assertEqual(read(exe), before)
        self.assertEqual(sorted(os.listdir(work)), ["TarnokUpdater.exe", "other", "sign.key", "sign.pem"])

    def test_relink_kit_makes_a_working_executable(self):
        kit = subprocess.run([os.path.join(SRC, "scripts", "relink-kit"), os.path.dirname(EXE)],
                             check=True, capture_output=True, text=True).stdout.splitlines()[-1]
        self.assertTrue(kit.endswith(".tar.gz"), kit)
        with tempfile.TemporaryDirectory() as fresh:
            with tarfile.open(kit) as t:
                t.extractall(fresh)
            [top] = os.listdir(fresh)
            self.assertEqual(sorted(os.listdir(os.path.join(fresh, top))), ["README.txt", "obj", "relink.sh"])
            out = subprocess.run([os.path.join(fresh, top, "relink.sh")], check=True, capture_output=True,
                                 text=True, env=dict(os.environ, PATH="/usr/bin:/bin")).stdout
            exe = os.path.join(fresh, top, "TarnokUpdater.exe")
            self.assertEqual(out.splitlines()[-1], exe)
            r = run_exe_at(exe, "--version")
            self.assertEqual((r.code, r.out), (0, f"TarnokUpdater {VERSION}\n"), r)

    def test_console_from_a_command_prompt(self):
        # Czech text arrives whole, whatever the console's code page.
        self.assertEqual(in_console(EXE, "--version"), f"TarnokUpdater {VERSION}\n")
        self.assertIn("složka hry (výchozí: složka updateru)", in_console(EXE, "-h"))
        game = os.path.join(WORK, "game-console")
        shutil.rmtree(game, ignore_errors=True)
        v = sample_game(os.path.join(WORK, "v-console"), files=3)
        site = Site("console", publish(v, os.path.join(WORK, "rel-console"), "2026.12.01.1"))
        self.addCleanup(site.stop)
        text = in_console(EXE, "--cli", "--dir", wine_path(game), "--site", site.url)
        self.assertRegex(text, r"\S+ – .*\(hra 2026\.12\.01\.1, updater 1\.0\.11\)\n")
        self.assertIn(f"TarnokUpdater {VERSION} (", text)  # the log's first line, from standard error
        self.assertEqual(tree(game, skip=("tarnok-updater.json", ".tarnok-update")), tree(v))


if __name__ == "__main__":
    unittest.main(verbosity=2)
