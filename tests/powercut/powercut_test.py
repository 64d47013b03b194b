#!/usr/bin/env python3
"""Power cuts: the real TarnokUpdater.exe under Wine, on forgetfs, cut at a chosen
operation of one of its roads; after the cut an ordinary pass must leave the player a
working game.

The game folder, the profile's Tarnok folders (the log in Local, the sealed token in
Roaming) and the protected folder in Program Files all live on one forgetfs mount, the
last three bound into this test's own Wine prefix, so one cut hits all of them at the
same moment. For each road a dry run counts its changing operations; then each chosen
cut K runs the road on a fresh copy of its starting folders, forgetfs forgets at K what
was not flushed, every Wine process of the prefix is killed, and everything is
unmounted (no page cache survives). On a fresh mount an ordinary pass then has to end
with exit code 0 and every game file exact, with an updater that starts: the game
folder's own copy, or where that is broken, the protected copy. A lost token may cost
a sign-in (the site confirms it by itself), nothing more.

Environment as for tests/e2e/e2e_test.py, and:
  TARNOK_POWERCUT_PREFIX  the Wine prefix of these tests (made with wineboot -i when missing)
  TARNOK_POWERCUT_FULL=1  every K of every road (also: --full); else a few K per road
  TARNOK_POWERCUT_CUTS    how many K per road when not full (default 7)
  TARNOK_POWERCUT_ROADS   comma-separated roads (default: first,patch,self; all with --full)
  TARNOK_POWERCUT_K       cuts to run instead of the chosen ones, comma-separated: K (at that
                          operation) or /game/Map0.mul#2 (after the second rename to it)
  TARNOK_POWERCUT_MODE    zeros (default: every unflushed range reads back as zeros) or mixed
  TARNOK_POWERCUT_SUMMARY a file that gets one line per cut: road, K, seed, mode, result
Needs root and /dev/fuse; skipped only where they are missing.
"""

import atexit
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request
import zlib
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
SRC = os.environ.get("TARNOK_SOURCE_DIR", os.path.join(HERE, "..", ".."))
PREFIX = os.environ.get("TARNOK_POWERCUT_PREFIX") or os.path.join(SRC, "build", "windows", "wineprefix-powercut")
# Every Wine program of these tests, including those e2e_test starts, uses this prefix.
os.environ.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")

from e2e_test import (EXE, KEY, NEXT_VERSION, PUBLISH, VERSION, WINE_RUN, WORK, Run, Site, publish, read,  # noqa: E402
                      sample_game, tree, wine_path, write)
import mounts  # noqa: E402

FULL = os.environ.get("TARNOK_POWERCUT_FULL") == "1"
MODE = os.environ.get("TARNOK_POWERCUT_MODE", "zeros")
SUMMARY = os.environ.get("TARNOK_POWERCUT_SUMMARY", "")
MNT = os.path.join(WORK, "mnt")
GAME = os.path.join(MNT, "game")
OWN = os.path.join(GAME, "TarnokUpdater.exe")
PROTECTED = os.path.join(MNT, "program-files", "TarnokSetup.exe")
USER = pwd.getpwuid(os.getuid()).pw_name  # Wine names the profile after the Unix account
# Folders of the mount bound into the prefix, where the program looks for them.
BINDS = {
    "local": os.path.join(PREFIX, "drive_c", "users", USER, "AppData", "Local", "Tarnok"),
    "roaming": os.path.join(PREFIX, "drive_c", "users", USER, "AppData", "Roaming", "Tarnok"),
    "program-files": os.path.join(PREFIX, "drive_c", "Program Files", "Tarnok Updater"),
}


@dataclass
class Road:
    name: str
    start: str  # the starting folders: a template made in setUpClass
    release: str  # the release the site serves during the road and after it
    want: str  # the folder whose files the game must hold afterwards
    own: bool = True  # the game folder's own updater runs (else the build's program, from outside)
    flags: tuple = ()
    updater: str = ""  # what the game folder's own copy must be afterwards
    ci: bool = True
    then: tuple = ()  # a later release and its folder: the pass after recovery must reach it too


ROADS = {r.name: r for r in [
    Road("first", "empty", "rel1", "v1", own=False),  # a fresh download of everything, with sign-in
    Road("patch", "installed", "rel2", "v2"),  # release 1 installed, release 2 by patch
    Road("self", "installed", "rel_self", "v1", updater="newer"),  # a newer updater replaces itself
    Road("whole", "installed", "rel2_whole", "v2", ci=False),  # release 2 by whole blobs
    Road("signin", "no-token", "rel1", "v1", ci=False),  # nothing to update, the token is written
    Road("preload", "installed", "rel1_next", "v1", flags=("--preload",), ci=False, then=("rel2", "v2")),
    Road("day", "preloaded", "rel2", "v2", ci=False),  # the pre-loaded release adopted on its day
]}


def records(n, seed):
    """Map-like data that a patch shortens well."""
    out, x = [], seed * 2654435761 % 2**32 + 3
    for i in range(n):
        x ^= (x << 13) % 2**32
        x ^= x >> 17
        x ^= (x << 5) % 2**32
        out.append(f"record {i} tile {x % 4096} height {x % 97} {'.' * (x % 40)}\n")
    return "".join(out).encode()


def run(exe, *args, timeout=300):
    """Runs a Windows program to its end; output through files (Wine's helpers may hold pipes)."""
    base = os.path.join(WORK, "run-%d" % time.monotonic_ns())
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        code = subprocess.Popen([WINE_RUN, exe, *args], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, TARNOK_NO_BROWSER="1")).wait(timeout)
    r = Run(code, read(base + ".out").decode("utf-8", "replace"), read(base + ".err").decode("utf-8", "replace"))
    os.remove(base + ".out")
    os.remove(base + ".err")
    return r


def starts(exe):
    """Whether a program starts and says it is the updater."""
    return os.path.exists(exe) and run(exe, "--version", timeout=120).out == f"TarnokUpdater {VERSION}\n"


def busy():
    """Whether a process still works on the game folder (a relaunched updater, say)."""
    needle = wine_path(GAME).encode()
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and needle in read(f"/proc/{pid}/cmdline"):
                return True
        except OSError:
            pass
    return False


def wine_stop():
    """Kills every process of the prefix and waits for its server to end."""
    subprocess.run(["wineserver", "-k"], capture_output=True, timeout=60)
    subprocess.run(["wineserver", "-w"], capture_output=True, timeout=60)


@dataclass
class Cut:
    label: str  # how the summary names it
    seed: int
    where: dict  # forgetfs's cut_at, or cut_after and occurrence


def at(k):
    return Cut(f"K={k}", k, {"cut_at": k})


def after_rename(dest, n=1):
    """A cut right after the n-th rename to dest: a file that was not flushed has just
    taken its name."""
    short = re.sub(r"([0-9a-f]{12})[0-9a-f]{52}", r"\1…", dest)
    label = f"after rename to {short}" + (f" #{n}" if n > 1 else "")
    return Cut(label, zlib.crc32(label.encode()) % 10000,
               {"cut_after": f"^rename \\S+ {re.escape(dest)}$", "occurrence": n})


def after_renames(trace):
    cuts, seen = [], {}
    for _, what in trace:
        if what.startswith("rename "):
            dest = what.split(" ")[-1]
            seen[dest] = seen.get(dest, 0) + 1
            cuts.append(after_rename(dest, seen[dest]))
    return cuts


def named(item):
    """A cut named on the command line: K, or /dest[#n] for after the n-th rename to dest."""
    if item.startswith("/"):
        dest, _, n = item.partition("#")
        return after_rename(dest, int(n or 1))
    return at(int(item))


def choose_cuts(trace, n):
    """n cuts for a road: half at operations spread evenly over it, half right after renames,
    most of them of files taking their final names, the rest in the staging folders."""
    total = len(trace)
    cuts = [at(k) for k in sorted({max(1, round(total * (i + 1) / (n // 2 + 1))) for i in range(n // 2)})]
    renames = after_renames(trace)
    staged = [c for c in renames if "/.tarnok-" in c.label]
    published = [c for c in renames if "/.tarnok-" not in c.label]
    picked = evenly(published, (n - len(cuts)) * 3 // 4 or 1)
    return cuts + picked + evenly(staged, n - len(cuts) - len(picked))


def evenly(items, m):
    """m of items, the first and the last among them."""
    m = min(m, len(items))
    return [items[i] for i in sorted({round(i * (len(items) - 1) / max(1, m - 1)) for i in range(m)})]


class PowerCut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = mounts.can_mount()
        if why:
            raise unittest.SkipTest(why)
        os.makedirs(WORK, exist_ok=True)
        mounts.sweep(WORK)  # what a killed run left mounted
        mounts.sweep(PREFIX)
        cls.undo_later(wine_stop)
        if not os.path.exists(os.path.join(PREFIX, "system.reg")):
            subprocess.run(["wineboot", "-i"], capture_output=True, timeout=600)
            wine_stop()
        for target in BINDS.values():
            shutil.rmtree(target, ignore_errors=True)
            os.makedirs(target)
        cls.summary = []
        cls.make_releases()
        cls.site = Site("powercut", cls.rel1, extra=["--max-lifetime", str(86400 if FULL else 3600)])
        cls.undo_later(cls.site.stop)
        cls.templates = {}
        cls.make_template("empty")
        cls.make_template("installed")

    @classmethod
    def undo_later(cls, undo):
        # An interrupted run (SIGTERM) ends without class cleanups: then at exit.
        cls.addClassCleanup(undo)
        atexit.register(undo)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "summary", None):
            print("\npower cuts:\n" + "\n".join(cls.summary), file=sys.stderr)

    @classmethod
    def make_releases(cls):
        cls.v1 = sample_game(os.path.join(WORK, "v1"), seed=1, files=6)
        write(os.path.join(cls.v1, "Map0.mul"), records(8000, 1))
        cls.v2 = os.path.join(WORK, "v2")
        shutil.rmtree(cls.v2, ignore_errors=True)
        shutil.copytree(cls.v1, cls.v2)
        m = bytearray(read(os.path.join(cls.v1, "Map0.mul")))
        m[len(m) // 2:len(m) // 2] = records(200, 3)  # a patch from the installed map pays
        write(os.path.join(cls.v2, "Map0.mul"), bytes(m))
        write(os.path.join(cls.v2, "data", "file001.mul"), b"changed" * 1000)
        write(os.path.join(cls.v2, "data", "new.mul"), b"new file" * 3000)
        os.remove(os.path.join(cls.v2, "data", "file002.mul"))
        cls.newer = os.path.join(WORK, "newer", "TarnokUpdater.exe")
        write(cls.newer, read(EXE) + b"\0newer build\0")
        own = ("--updater", EXE, "--updater-version", VERSION)
        rel = lambda name: os.path.join(WORK, "rel-" + name)  # noqa: E731
        cls.rel1 = publish(cls.v1, rel("1"), "2026.12.01.1", *own)
        two = ("--remove", "data/file002.mul", *own)
        cls.rel2 = publish(cls.v2, rel("2"), "2026.12.02.1", "--previous", cls.rel1, *two)
        cls.rel2_whole = publish(cls.v2, rel("2-whole"), "2026.12.02.1", *two)
        cls.rel_self = publish(cls.v1, rel("self"), "2026.12.03.1", "--updater", cls.newer,
                               "--updater-version", NEXT_VERSION)
        cls.rel1_next = rel("1-next")
        shutil.rmtree(cls.rel1_next, ignore_errors=True)
        shutil.copytree(cls.rel1, cls.rel1_next)
        subprocess.run([PUBLISH, "announce", "--key", KEY, "--next", cls.rel2, cls.rel1_next], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def serve(cls, release):
        req = urllib.request.Request(cls.site.url + "/_dev/release", method="PUT",
                                     data=json.dumps({"release": getattr(cls, release)}).encode())
        urllib.request.urlopen(req, timeout=10).close()

    @classmethod
    def make_template(cls, name):
        """The folders a road starts from, made through the mount at the same place, so that
        the token and the state name the folders the roads use."""
        t = os.path.join(WORK, "template-" + name)
        shutil.rmtree(t, ignore_errors=True)
        if name in ("no-token", "preloaded"):
            shutil.copytree(cls.templates["installed"], t, symlinks=True)
        else:
            for d in ("game",) + tuple(BINDS):
                os.makedirs(os.path.join(t, d))
        if name == "installed":  # as the install step leaves it: the program twice
            shutil.copy(EXE, os.path.join(t, "game", "TarnokUpdater.exe"))
            shutil.copy(EXE, os.path.join(t, "program-files", "TarnokSetup.exe"))
        if name == "no-token":
            os.remove(os.path.join(t, "roaming", "updater-tokens.json"))
        if name in ("installed", "preloaded"):
            cls.serve("rel1" if name == "installed" else "rel1_next")
            with Mounted(t):
                r = run(OWN, "--cli", "--dir", wine_path(GAME), "--site", cls.site.url,
                        *(("--preload",) if name == "preloaded" else ()))
                assert r.code == 0, r
        cls.templates[name] = t

    # --- one road

    def road(self, road):
        chosen = os.environ.get("TARNOK_POWERCUT_ROADS")
        if chosen and road.name not in chosen.split(","):
            self.skipTest("not among TARNOK_POWERCUT_ROADS")
        if not chosen and not FULL and not road.ci:
            self.skipTest("only with --full")
        if road.start not in self.templates:
            self.make_template(road.start)
        self.serve(road.release)
        n, trace = self.dry_run(road)
        print(f"\n{road.name}: {n} changing operations", file=sys.stderr)
        if os.environ.get("TARNOK_POWERCUT_K"):
            cuts = [named(k) for k in os.environ["TARNOK_POWERCUT_K"].split(",")]
        elif FULL:
            cuts = [at(k) for k in range(1, n + 1)] + after_renames(trace)
        else:
            cuts = choose_cuts(trace, int(os.environ.get("TARNOK_POWERCUT_CUTS", "7")))
        for c in cuts:
            with self.subTest(road=road.name, cut=c.label, seed=c.seed, mode=MODE):
                self.cut(road, c)

    def case_folder(self, road):
        backing = os.path.join(WORK, "case")
        shutil.rmtree(backing, ignore_errors=True)
        shutil.copytree(self.templates[road.start], backing, symlinks=True)
        return backing

    def start(self, road):
        exe = OWN if road.own else EXE
        return subprocess.Popen([WINE_RUN, exe, "--cli", "--dir", wine_path(GAME), "--site", self.site.url,
                                 *road.flags], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, TARNOK_NO_BROWSER="1"))

    def dry_run(self, road):
        with Mounted(self.case_folder(road)) as m:
            p = self.start(road)
            self.assertEqual(p.wait(300), 0 if road.updater == "" else 3, f"the road {road.name} without a cut")
            deadline = time.monotonic() + 120
            while busy() and time.monotonic() < deadline:
                time.sleep(0.2)
        shutil.copy(m.fs.trace, os.path.join(WORK, f"trace-{road.name}"))  # to look at when choosing K by hand
        with open(m.fs.trace) as f:
            trace = [(int(k), what) for k, what in (line.rstrip("\n").split(" ", 1) for line in f)]
        return m.count, trace

    def cut(self, road, c):
        began = time.monotonic()
        self.serve(road.release)
        backing = self.case_folder(road)
        with Mounted(backing, seed=c.seed, mode=MODE, **c.where) as m:
            p = self.start(road)
            deadline = time.monotonic() + 300
            try:
                while not m.fs.cut() and (p.poll() is None or busy()):
                    self.assertLess(time.monotonic(), deadline, f"{road.name} {c.label}: the road never ended")
                    time.sleep(0.05)
                # A road that ended first is cut after its end: what it left unflushed is lost too.
                self.assertTrue(m.fs.cut() or m.fs.cut_now(), "forgetfs did not cut")
            finally:
                wine_stop()
                p.wait(60)
        what = read(m.fs.log).decode().splitlines()[0]
        case = f"{road.name} {c.label} seed={c.seed} mode={MODE}: {what}"
        try:
            note = self.recover(road, backing, case)
        except BaseException:
            self.record(road, c, "FAIL", what, began)
            failed = os.path.join(WORK, "failed", road.name + "-" + re.sub(r"[^\w.#=-]+", "_", c.label))
            shutil.rmtree(failed, ignore_errors=True)
            os.makedirs(os.path.dirname(failed), exist_ok=True)
            os.rename(backing, failed)  # kept to look at
            raise
        self.record(road, c, "pass", what + (f"; {note}" if note else ""), began)

    def recover(self, road, backing, case):
        """The ordinary pass after the cut, and what the player must have then."""
        note = ""
        with Mounted(backing):
            exe = OWN if road.own else EXE
            if road.own and not starts(OWN):
                self.assertTrue(starts(PROTECTED), f"{case}\nneither the game folder's updater nor the protected "
                                                   "copy starts")
                exe, note = PROTECTED, "the game folder's updater is broken: the protected copy ran"
            self.ordinary_pass(exe, road.want, case)
            if road.then:  # what was pre-loaded, damaged or not, must give the next release exactly
                self.serve(road.then[0])
                self.ordinary_pass(exe, road.then[1], case + f"\nthe day of {road.then[0]}")
            if road.own:
                self.assertTrue(starts(OWN) or starts(PROTECTED), f"{case}\nno updater starts after the pass")
                if road.updater and not note:
                    self.assertTrue(read(OWN) == read(getattr(self, road.updater)),
                                    f"{case}\nthe game folder's updater is not the release's")
        return note

    def ordinary_pass(self, exe, want, case):
        args = ("--cli", "--dir", wine_path(GAME), "--site", self.site.url)
        r = run(exe, *args)
        if r.code == 3 and "self-update" in r.err:  # the relaunched program finishes the pass
            deadline = time.monotonic() + 120
            while busy() and time.monotonic() < deadline:
                time.sleep(0.2)
            r = run(exe, *args)
        self.assertEqual(r.code, 0, f"{case}\n{r}")
        # The program's own files are not the release's: its state, itself, its staging.
        got = {p: b for p, b in tree(GAME).items()
               if p not in ("tarnok-updater.json", "TarnokUpdater.exe") and not p.startswith("TarnokUpdater.exe.")
               and not any(part.startswith(".tarnok-") for part in p.split("/"))}
        want = tree(getattr(self, want))
        self.assertEqual(sorted(got), sorted(want), case)
        for p in want:
            self.assertTrue(got[p] == want[p], f"{case}\n{p} differs from the release: "
                                               f"{describe(got[p])} instead of {len(want[p])} bytes")

    def record(self, road, c, result, what, began):
        line = f"{road.name:8} {c.label:42} seed={c.seed:<5} mode={MODE:6} {result:5} " \
               f"{time.monotonic() - began:5.1f} s  {what}"
        self.summary.append(line)
        print(line, file=sys.stderr)
        if SUMMARY:
            with open(SUMMARY, "a") as f:
                f.write(line + "\n")

    # --- the roads (the order of a player's life)

    def test_1_first_pass_into_an_empty_folder(self):
        self.road(ROADS["first"])

    def test_2_update_by_patch(self):
        self.road(ROADS["patch"])

    def test_3_self_update(self):
        self.road(ROADS["self"])

    def test_4_update_by_whole_blobs(self):
        self.road(ROADS["whole"])

    def test_5_sign_in(self):
        self.road(ROADS["signin"])

    def test_6_preload(self):
        self.road(ROADS["preload"])

    def test_7_the_day(self):
        self.road(ROADS["day"])


def describe(data):
    zeros = len(data) - len(data.lstrip(b"\0"))
    return f"{len(data)} bytes" + (f", the first {zeros} of them zeros" if zeros else "")


class Mounted:
    """forgetfs over a backing folder at MNT, its folders bound into the prefix; on the way
    out every Wine process of the prefix is killed and everything unmounted."""

    def __init__(self, backing, **cut):
        self.backing, self.cut = backing, cut
        self.count = None

    def __enter__(self):
        self.fs = mounts.ForgetFS(self.backing, MNT, WORK, **self.cut)
        try:
            for name, target in BINDS.items():
                mounts.bind(os.path.join(MNT, name), target)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        try:
            wine_stop()
        finally:
            for target in BINDS.values():
                mounts.umount(target)
            self.count = self.fs.stop()


if __name__ == "__main__":
    if "--full" in sys.argv:
        sys.argv.remove("--full")
        FULL = True
    unittest.main(verbosity=2)
