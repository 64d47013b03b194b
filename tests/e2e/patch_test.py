#!/usr/bin/env python3
"""Updates by binary patch: the real TarnokUpdater.exe under Wine against the
development site, with releases made by the real tarnok-publish --previous.

Environment as for e2e_test.py; TARNOK_EARLIER_EXE is the updater built from the
commit before patches existed (scripts/build-earlier).
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import (EXE, WINE_RUN, WORK, Site, publish, read, tree, updater, wait_gone,  # noqa: E402
                      wine_path, write)
from earlier import earlier_exe  # noqa: E402
SKIP = ("tarnok-updater.json", ".tarnok-update")


def records(n, seed):
    """A map-like archive: compressible records that all differ."""
    out, x = [], seed * 2654435761 % 2**32 + 3
    for i in range(n):
        x ^= (x << 13) % 2**32
        x ^= x >> 17
        x ^= (x << 5) % 2**32
        out.append(f"record {i} tile {x % 4096} height {x % 97} {'.' * (x % 40)}\n")
    return "".join(out).encode()


def blob_requests(site):
    return [q["path"].rsplit("/", 1)[1] for q in site.requests() if "/blob/" in q["path"]]


class Patches(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.v1 = os.path.join(WORK, "patch-v1")
        shutil.rmtree(cls.v1, ignore_errors=True)
        old_map = records(60000, 1)  # about 2.5 MiB
        write(os.path.join(cls.v1, "Map0.mul"), old_map)
        write(os.path.join(cls.v1, "Art.mul"), records(4000, 2))
        write(os.path.join(cls.v1, "Client.exe"), b"MZ client")
        write(os.path.join(cls.v1, "settings.ini"), "[hra]\n")
        cls.rel1 = publish(cls.v1, os.path.join(WORK, "patch-rel1"), "2026.12.01.1")

        cls.v2 = os.path.join(WORK, "patch-v2")
        shutil.rmtree(cls.v2, ignore_errors=True)
        shutil.copytree(cls.v1, cls.v2)
        new_map = bytearray(old_map)
        new_map[len(new_map) // 2:len(new_map) // 2] = records(500, 3)  # a new house: the rest shifts
        new_map[1000:1040] = b"#" * 40
        write(os.path.join(cls.v2, "Map0.mul"), bytes(new_map))
        write(os.path.join(cls.v2, "Art.mul"), records(4000, 4))  # all new: no patch pays
        cls.rel2 = publish(cls.v2, os.path.join(WORK, "patch-rel2"), "2026.12.02.1", "--previous", cls.rel1)

        cls.map_blob = hash_of(os.path.join(cls.v2, "Map0.mul"))
        blobs = {n[:-3] for n in os.listdir(os.path.join(cls.rel2, "blobs"))}
        cls.patch = (blobs - {hash_of(os.path.join(cls.v2, f)) for f in os.listdir(cls.v2)}).pop()
        cls.patch_zsize = os.path.getsize(os.path.join(cls.rel2, "blobs", cls.patch + ".gz"))

        # One installation of the first release, copied for every case.
        cls.installed = os.path.join(WORK, "patch-installed")
        shutil.rmtree(cls.installed, ignore_errors=True)
        site = Site("patch-first", cls.rel1)
        try:
            r = updater(EXE, cls.installed, site.url)
            assert r.code == 0, r
        finally:
            site.stop()

    def game(self, name):
        d = os.path.join(WORK, "patch-game-" + name)
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(self.installed, d)  # times kept: the state still vouches
        return d

    def site(self, name):
        s = Site("patch-" + name, self.rel2)
        self.addCleanup(s.stop)
        return s

    def assertUpdated(self, game):
        self.assertEqual(tree(game, skip=SKIP), tree(self.v2))

    def test_update_downloads_the_patch_not_the_file(self):
        game = self.game("patched")
        site = self.site("patched")
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertUpdated(game)
        got = blob_requests(site)
        self.assertIn(self.patch, got)
        self.assertNotIn(self.map_blob, got)
        self.assertIn(f"Map0.mul: patched from the installed content, {self.patch_zsize} B downloaded", r.err)
        self.assertFalse(os.listdir(os.path.join(game, ".tarnok-update")) if os.path.isdir(
            os.path.join(game, ".tarnok-update")) else [])

    def test_a_patch_that_fails_ends_with_the_whole_file(self):
        cases = [
            ("damaged in transit", {"blob/" + self.patch: {"corrupt_gzip": True}}, None),
            ("cut short every time", {"blob/" + self.patch: {"truncate": 100}}, None),
            ("missing on the site", {"blob/" + self.patch: {"status": 404, "body": {"error": "not_found"}}}, None),
            ("the player's file is no longer the one the patch starts from", {}, "Map0.mul"),
        ]
        for name, faults, touched in cases:
            with self.subTest(name):
                game = self.game("fallback")
                if touched:
                    p = os.path.join(game, touched)
                    data = bytearray(read(p))
                    data[5] ^= 1
                    write(p, bytes(data))
                site = self.site("fallback")
                site.set_faults(faults)
                r = updater(EXE, game, site.url)
                self.assertEqual(r.code, 0, r)
                self.assertUpdated(game)
                self.assertIn(self.map_blob, blob_requests(site))
                if not touched:
                    self.assertIn("not used", r.err)
                    self.assertIn("downloading the whole file", r.err)
                site.stop()

    def test_killed_while_patching_converges(self):
        game = self.game("killed")
        site = self.site("killed")
        # The patch stops half way; the pass is killed while it waits.
        site.set_faults({"blob/" + self.patch: {"stall": 600, "stall_after": self.patch_zsize // 2, "count": 1}})
        env = dict(os.environ, TARNOK_NO_BROWSER="1")
        first = subprocess.Popen([WINE_RUN, EXE, "--cli", "--dir", wine_path(game), "--site", site.url],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                 env=env)
        part = os.path.join(game, ".tarnok-update", self.patch[:2], self.patch + ".gz.part")
        deadline = time.time() + 120
        while time.time() < deadline and not (os.path.exists(part) and os.path.getsize(part) > 0):
            time.sleep(0.1)
        time.sleep(0.5)
        os.kill(first.pid, signal.SIGKILL)
        first.wait()
        wait_gone(game)
        self.assertEqual(read(os.path.join(game, "Map0.mul")), read(os.path.join(self.v1, "Map0.mul")))

        site.set_faults({})
        before = len(site.requests())
        r = updater(EXE, game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertUpdated(game)
        later = [q for q in site.requests()[before:] if "/blob/" in q["path"]]
        self.assertNotIn(self.map_blob, [q["path"].rsplit("/", 1)[1] for q in later])

    def test_an_earlier_updater_ignores_patches(self):
        game = self.game("earlier")
        site = self.site("earlier")
        r = updater(earlier_exe(), game, site.url)
        self.assertEqual(r.code, 0, r)
        self.assertUpdated(game)
        got = blob_requests(site)
        self.assertIn(self.map_blob, got)
        self.assertNotIn(self.patch, got)


def hash_of(path):
    import hashlib
    return hashlib.sha256(read(path)).hexdigest()


if __name__ == "__main__":
    unittest.main(verbosity=2)
