#!/usr/bin/env python3
"""A next release announced by the current one, on the publisher's side with real
servers: check-mirror asks nginx for the next release's blobs too, and the development
site serves them with the current release and switches to the next one on its day.

Environment (set by CTest): TARNOK_PUBLISH (the native tarnok-publish),
TARNOK_SOURCE_DIR, TARNOK_WORK (a scratch folder)."""

import base64
import json
import os
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import SRC, Devsite, Nginx  # noqa: E402

PUBLISH = os.environ.get("TARNOK_PUBLISH", "")
COMMAND = ([os.path.join(SRC, "scripts", "wine-run")] if PUBLISH.endswith(".exe") else []) + [PUBLISH]
WORK = os.environ.get("TARNOK_WORK", "/tmp/tarnok-next")
KEY = os.path.join(SRC, "keys", "dev-release.key")
CURRENT, NEXT = "2026.12.20.1", "2026.12.24.1"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tool(*args):
    r = subprocess.run([*COMMAND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    r.stdout = r.stdout.replace(b"\r\n", b"\n")  # a Windows console's line ends
    return r


def manifest(folder):
    with open(os.path.join(folder, "release.json")) as f:
        return json.loads(base64.b64decode(json.load(f)["payload"]))


class NextRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        game = os.path.join(WORK, "game")
        # Records that compress and patch well, and random bytes that do neither.
        lines = b"".join(b"record %d tile %d\n" % (i, i * 7919 % 4096) for i in range(20000))
        write(os.path.join(game, "data", "map.mul"), lines)
        write(os.path.join(game, "data", "art.mul"), os.urandom(30000))
        write(os.path.join(game, "readme.txt"), b"Tarnok\n")
        cls.cur = os.path.join(WORK, CURRENT)
        r = tool("build", "--key", KEY, "--version", CURRENT, "--out", cls.cur, game)
        assert r.returncode == 0, r
        write(os.path.join(game, "data", "map.mul"), lines[:len(lines) // 2] + b"a new house\n" + lines[len(lines) // 2:])
        write(os.path.join(game, "data", "snow.mul"), os.urandom(20000))
        cls.next = os.path.join(WORK, NEXT)
        r = tool("build", "--key", KEY, "--version", NEXT, "--previous", cls.cur, "--out", cls.next, game)
        assert r.returncode == 0, r
        r = tool("announce", "--key", KEY, "--next", cls.next, cls.cur)
        assert r.returncode == 0, r
        ann = manifest(cls.cur)["next"]
        # What the announcement names: the new map (with its patch) and the new file.
        cls.contents = {f["sha256"]: f["path"] for f in ann["files"]}
        cls.patches = {p["sha256"]: f["path"] for f in ann["files"] for p in f.get("patches", [])}
        assert sorted(cls.contents.values()) == ["data/map.mul", "data/snow.mul"], ann
        assert list(cls.patches.values()) == ["data/map.mul"], ann
        cls.total = len(os.listdir(os.path.join(cls.cur, "blobs")))

    def nginx(self, name, leave_out=()):
        root = os.path.join(WORK, "mirror-" + name)
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(os.path.join(self.cur, "blobs"), root)
        for sha in leave_out:
            os.remove(os.path.join(root, sha + ".gz"))
        n = Nginx(WORK, root)
        self.addCleanup(n.stop)
        return n

    def test_check_mirror_asks_for_the_next_release_blobs(self):
        new = [s for s, p in self.contents.items() if p == "data/snow.mul"][0]
        patch = list(self.patches)[0]
        n = self.nginx("incomplete", leave_out=(new, patch))
        for quick in ([], ["--quick"]):
            with self.subTest(quick=quick):
                r = tool("check-mirror", *quick, n.url, self.cur)
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, out)
                self.assertIn(f"missing: {n.url}{new}.gz (next {NEXT}: data/snow.mul): answered 404\n", out)
                self.assertIn(f"missing: {n.url}{patch}.gz (next {NEXT}: patch of data/map.mul): answered 404\n", out)
                self.assertIn(f"for release {CURRENT}: {self.total - 2} of {self.total} blobs", out)
                self.assertIn(f"(3 of them for the next release {NEXT}); 2 missing, 0 different", out)
        n = self.nginx("complete")
        r = tool("check-mirror", n.url, self.cur)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn(f"{self.total} of {self.total} blobs served as the release says (3 of them for the next "
                      f"release {NEXT})\n", r.stdout.decode())

    def test_devsite_serves_the_next_blobs_and_switches_on_the_day(self):
        site = Devsite(WORK, self.cur, extra=["--token", "T"])
        self.addCleanup(site.stop)

        def get(path):
            req = urllib.request.Request(site.url + "/api/updater/v1/" + path, headers={"Authorization": "Bearer T"})
            try:
                with urllib.request.urlopen(req, timeout=10) as r:
                    return r.status, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.read()

        def served():
            s, body = get("manifest")
            self.assertEqual(s, 200, body)
            return json.loads(base64.b64decode(json.loads(body)["release"]["payload"]))

        # Before the day: the current release, announcing the next, whose blobs are served.
        m = served()
        self.assertEqual((m["version"], m["next"]["version"]), (CURRENT, NEXT))
        for sha in [*self.contents, *self.patches]:
            with open(os.path.join(self.next, "blobs", sha + ".gz"), "rb") as f:
                self.assertEqual(get("blob/" + sha), (200, f.read()), sha)
        self.assertEqual(tool("check-mirror", site.mirror, self.cur).returncode, 0)
        # The day: the next release's folder is served, with nothing announced.
        site.switch_release(self.next)
        m = served()
        self.assertEqual(m["version"], NEXT)
        self.assertNotIn("next", m)
        self.assertEqual(tool("check-mirror", site.mirror, self.next).returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
