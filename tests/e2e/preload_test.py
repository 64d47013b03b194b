#!/usr/bin/env python3
"""The next release pre-loaded before its day: the real TarnokUpdater.exe under Wine
against the development site and its static mirror, with releases made and announced
by the real tarnok-publish, as the operators' guide does it.

Environment as for e2e_test.py.
"""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import (EXE, KEY, PUBLISH, WINE_RUN, WORK, Site, publish, read, tree, updater,  # noqa: E402
                      wait_gone, wine_path, write)

SKIP = ("tarnok-updater.json", ".tarnok-update", ".tarnok-preload")
NEXT = "2026.12.24.1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def noise(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def records(n, seed):
    r = random.Random(seed)
    return "".join(f"record {i} tile {r.randrange(4096)} {'.' * r.randrange(40)}\n" for i in range(n)).encode()


class Preload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.port = free_port()
        mirror = f"http://127.0.0.1:{cls.port}/"
        cls.v1 = os.path.join(WORK, "pre-v1")
        shutil.rmtree(cls.v1, ignore_errors=True)
        write(os.path.join(cls.v1, "Client.exe"), b"MZ client one")
        write(os.path.join(cls.v1, "Map0.mul"), records(30000, 1))
        write(os.path.join(cls.v1, "settings.ini"), "[hra]\n")
        for i in range(6):
            write(os.path.join(cls.v1, "data", f"f{i}.mul"), noise(20000 + i, i))
        cls.v2 = os.path.join(WORK, "pre-v2")
        shutil.rmtree(cls.v2, ignore_errors=True)
        shutil.copytree(cls.v1, cls.v2)
        write(os.path.join(cls.v2, "Client.exe"), b"MZ client two")
        m = bytearray(read(os.path.join(cls.v1, "Map0.mul")))
        m[len(m) // 2:len(m) // 2] = records(300, 9)  # a patch from the installed map pays
        write(os.path.join(cls.v2, "Map0.mul"), bytes(m))
        write(os.path.join(cls.v2, "data", "new.mul"), noise(3 << 20, 77))  # 3 MiB that do not compress
        os.remove(os.path.join(cls.v2, "data", "f5.mul"))
        cls.rel1 = publish(cls.v1, os.path.join(WORK, "pre-rel1"), "2026.12.20.1", "--mirror", mirror)
        # The same release once the site has dropped its announcement.
        cls.rel1plain = publish(cls.v1, os.path.join(WORK, "pre-rel1-plain"), "2026.12.20.1", "--mirror", mirror)
        cls.rel2 = publish(cls.v2, os.path.join(WORK, "pre-rel2"), NEXT, "--mirror", mirror,
                           "--previous", cls.rel1, "--remove", "data/f5.mul")
        subprocess.run([PUBLISH, "announce", "--key", KEY, "--next", cls.rel2, cls.rel1], check=True,
                       stdout=subprocess.DEVNULL)
        env = json.loads(read(os.path.join(cls.rel1, "release.json")))
        import base64
        cls.next = json.loads(base64.b64decode(env["payload"]))["next"]

    def setUp(self):
        self.site = Site("preload-" + self._testMethodName, self.rel1,
                         extra=["--mirror-port", str(self.port)])
        self.addCleanup(self.site.stop)
        self.game = os.path.join(WORK, "game-" + self._testMethodName)
        shutil.rmtree(self.game, ignore_errors=True)

    def blob_bytes(self, since_site=0, since_mirror=0):
        """Blob requests at the site and at the mirror since the given points."""
        site = [q for q in self.site.requests()[since_site:] if "/blob/" in q["path"]]
        with urllib.request.urlopen(self.site.url + "/_dev/mirror", timeout=10) as r:
            mirror = [q for q in json.loads(r.read())["requests"][since_mirror:] if q["path"].endswith(".gz")]
        return site, mirror

    def counts(self):
        with urllib.request.urlopen(self.site.url + "/_dev/mirror", timeout=10) as r:
            return len(self.site.requests()), len(json.loads(r.read())["requests"])

    def switch_to_next(self):
        req = urllib.request.Request(self.site.url + "/_dev/release", method="PUT",
                                     data=json.dumps({"release": self.rel2}).encode())
        urllib.request.urlopen(req, timeout=10).close()

    def assertRelease1(self):
        got = tree(self.game, skip=SKIP)
        self.assertEqual(got, tree(self.v1))
        self.assertEqual(json.loads(read(os.path.join(self.game, "tarnok-updater.json")))["release"], "2026.12.20.1")

    def assertDay(self):
        """The day: release 2 in place with nothing downloaded but the manifest."""
        self.switch_to_next()
        site0, mirror0 = self.counts()
        r = updater(EXE, self.game, self.site.url)
        self.assertEqual(r.code, 0, r)
        self.assertIn("Hra je aktuální", r.out)
        self.assertNotIn("Stahuji soubory hry", r.out, "nothing is downloaded, so no download is announced")
        self.assertEqual(tree(self.game, skip=SKIP), tree(self.v2))
        site, mirror = self.blob_bytes(site0, mirror0)
        self.assertEqual((site, mirror), ([], []), "the day downloads no content")
        day = self.site.reports()[-1]["body"]
        self.assertEqual((day["release"], day["result"], day["files"], day["bytes"]), (NEXT, "ok", 0, 0))
        self.assertFalse(os.path.exists(os.path.join(self.game, ".tarnok-preload")), "release 2 announces nothing")

    def test_console_preload_then_the_day(self):
        # Without --preload the console only updates.
        r = updater(EXE, self.game, self.site.url)
        self.assertEqual(r.code, 0, r)
        self.assertRelease1()
        self.assertFalse(os.path.exists(os.path.join(self.game, ".tarnok-preload")))

        site0, mirror0 = self.counts()
        r = updater(EXE, self.game, self.site.url, "--preload")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Další verze {NEXT} je připravená", r.out)
        self.assertNotIn("%  Můžeš hrát", r.out, "the ready view has no progress to print")
        self.assertRelease1()
        site, mirror = self.blob_bytes(site0, mirror0)
        fetched = {q["path"].rsplit("/", 1)[1].removesuffix(".gz") for q in site + mirror}
        patches = {p["sha256"] for f in self.next["files"] for p in f.get("patches", [])}
        self.assertTrue(patches, "the map's patch is announced")
        self.assertTrue(patches & fetched, "the map comes as a patch from the installed file")
        self.assertTrue(mirror, "the mirror serves the pre-load as it serves an update")
        self.assertIn("preload of release " + NEXT + " complete", read(self.log()).decode("utf-8", "replace"))
        self.assertDay()

    def test_killed_preload_never_changes_the_game_and_resumes(self):
        r = updater(EXE, self.game, self.site.url)
        self.assertEqual(r.code, 0, r)
        before = tree(self.game, skip=(".tarnok-preload",))
        for delay in (0.3, 0.8, 1.3):
            with self.subTest(killed_after=delay):
                p = subprocess.Popen([WINE_RUN, EXE, "--cli", "--preload", "--limit-rate", "256k", "--dir",
                                      wine_path(self.game), "--site", self.site.url],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
                time.sleep(delay + 1.5)
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(30)
                wait_gone(self.game)
                self.assertEqual(tree(self.game, skip=(".tarnok-preload",)), before)
        # The next start continues what the killed ones fetched.
        site0, mirror0 = self.counts()
        r = updater(EXE, self.game, self.site.url, "--preload")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Další verze {NEXT} je připravená", r.out)
        site, mirror = self.blob_bytes(site0, mirror0)
        self.assertTrue(any(q["headers"].get("range") for q in site + mirror), "a broken-off download continues")
        self.assertRelease1()
        self.assertDay()

    def test_stale_contents_go_before_the_console_ends(self):
        # The clean-up of what the site no longer announces runs before the process ends,
        # every time: a console run without --preload reports ready only after it.
        r = updater(EXE, self.game, self.site.url, "--preload")
        self.assertEqual(r.code, 0, r)
        pre = os.path.join(self.game, ".tarnok-preload")
        saved = os.path.join(WORK, "saved-preload")
        shutil.rmtree(saved, ignore_errors=True)
        shutil.copytree(pre, saved)
        req = urllib.request.Request(self.site.url + "/_dev/release", method="PUT",
                                     data=json.dumps({"release": self.rel1plain}).encode())
        urllib.request.urlopen(req, timeout=10).close()
        for i in range(10):
            with self.subTest(run=i):
                shutil.rmtree(pre, ignore_errors=True)
                shutil.copytree(saved, pre)
                # What a killed download leaves beside the contents goes with them.
                sub = sorted(d for d in os.listdir(pre))[0]
                write(os.path.join(pre, sub, ".tarnok-0123456789abcdef.tmp"), b"half" * 200000)
                r = updater(EXE, self.game, self.site.url)
                self.assertEqual(r.code, 0, r)
                self.assertIn("Hra je aktuální", r.out)
                self.assertFalse(os.path.exists(pre), "the pre-load folder is gone when the console ends")
        self.assertRelease1()

    def test_a_damaged_preloaded_content_is_fetched_again(self):
        r = updater(EXE, self.game, self.site.url, "--preload")
        self.assertEqual(r.code, 0, r)
        big = next(f for f in self.next["files"] if f["path"] == "data/new.mul")
        raw = os.path.join(self.game, ".tarnok-preload", big["sha256"][:2], big["sha256"] + ".raw")
        data = bytearray(read(raw))
        data[12345] ^= 0xFF
        write(raw, bytes(data))
        self.switch_to_next()
        site0, mirror0 = self.counts()
        r = updater(EXE, self.game, self.site.url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(tree(self.game, skip=SKIP), tree(self.v2))
        site, mirror = self.blob_bytes(site0, mirror0)
        self.assertEqual({q["path"].rsplit("/", 1)[1].removesuffix(".gz") for q in site + mirror}, {big["sha256"]})
        day = self.site.reports()[-1]["body"]
        self.assertEqual((day["files"], day["bytes"]), (1, big["zsize"]))

    def log(self):
        prefix = os.environ["WINEPREFIX"]
        users = os.path.join(prefix, "drive_c", "users")
        for u in os.listdir(users):
            p = os.path.join(users, u, "AppData", "Local", "Tarnok", "updater.log")
            if os.path.exists(p):
                return p
        raise AssertionError("no log")


if __name__ == "__main__":
    unittest.main(verbosity=2)
