#!/usr/bin/env python3
"""tarnok-publish check-mirror against real static hosts: Debian's nginx serving a copy
of a release's blobs/ with pieces missing, swapped or redirected, and the development
site's mirror port with its faults; and the progress shown on a terminal and in a log.

Environment (set by CTest): TARNOK_PUBLISH (the native tarnok-publish),
TARNOK_SOURCE_DIR, TARNOK_WORK (a scratch folder)."""

import base64
import gzip
import json
import os
import pty
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import SRC, Devsite, Endless, Nginx  # noqa: E402

PUBLISH = os.environ.get("TARNOK_PUBLISH", "")
# The Windows build runs under Wine (its WinHTTP instead of libcurl); Linux paths reach
# it unchanged, as Wine's current drive is the root of the Linux tree.
COMMAND = ([os.path.join(SRC, "scripts", "wine-run")] if PUBLISH.endswith(".exe") else []) + [PUBLISH]
WORK = os.environ.get("TARNOK_WORK", "/tmp/tarnok-mirror-check")
KEY = os.path.join(SRC, "keys", "dev-release.key")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def tool(*args, stderr=subprocess.PIPE):
    r = subprocess.run([*COMMAND, *args], stdout=subprocess.PIPE, stderr=stderr, timeout=120)
    r.stdout = r.stdout.replace(b"\r\n", b"\n")  # a Windows console's line ends
    return r


class CheckMirror(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        game = os.path.join(WORK, "game")
        # Random bytes do not compress: every blob has a size of its own.
        for i in range(8):
            write(os.path.join(game, "data", f"f{i}.mul"), os.urandom(20000 + 3000 * i))
        write(os.path.join(game, "Client.exe"), b"MZ" + os.urandom(50000))
        cls.rel = os.path.join(WORK, "rel")
        r = tool("build", "--key", KEY, "--version", "2026.12.17.1", "--out", cls.rel, game)
        assert r.returncode == 0, r
        cls.blobs = sorted(n[:-3] for n in os.listdir(os.path.join(cls.rel, "blobs")))
        with open(os.path.join(cls.rel, "release.json")) as f:
            files = json.loads(base64.b64decode(json.load(f)["payload"]))["files"]
        cls.path = {f["sha256"]: f["path"] for f in files}
        cls.record = {f["sha256"]: f for f in files}

    def mirror_copy(self, name):
        d = os.path.join(WORK, "mirror-" + name)
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(os.path.join(self.rel, "blobs"), d)
        return d

    def nginx(self, root, extra=""):
        n = Nginx(WORK, root, extra=extra)
        self.addCleanup(n.stop)
        return n

    def test_nginx_with_an_incomplete_copy(self):
        missing, swapped, moved = self.blobs[0], self.blobs[1], self.blobs[2]
        root = self.mirror_copy("incomplete")
        os.remove(os.path.join(root, missing + ".gz"))
        shutil.copyfile(os.path.join(root, self.blobs[3] + ".gz"), os.path.join(root, swapped + ".gz"))
        # A host that sends one blob elsewhere: the updater would not follow, so neither may we.
        n = self.nginx(root, extra=f"location = /{moved}.gz {{ return 302 http://127.0.0.1:9/{moved}.gz; }}")
        for quick in (False, True):
            with self.subTest(quick=quick):
                r = tool("check-mirror", *(["--quick"] if quick else []), "--connections", "3", n.url, self.rel)
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, out)
                self.assertIn(f"missing: {n.url}{missing}.gz ({self.path[missing]}): answered 404\n", out)
                self.assertIn(f"different: {n.url}{swapped}.gz ({self.path[swapped]}): ", out)
                self.assertIn(f"redirected: {n.url}{moved}.gz ({self.path[moved]}): 302 to "
                              f"\"http://127.0.0.1:9/{moved}.gz\" (not followed)\n", out)
                total = len(self.blobs)
                self.assertIn(f"{total - 3} of {total} blobs", out)
                self.assertIn("1 missing, 1 different, 1 redirected, 0 failed", out)
        # Each blob asked for once a run, plainly, with nothing of an account.
        lines = n.lines()
        self.assertEqual(sorted(l.split()[1] for l in lines if l.startswith("GET ")),
                         sorted(f"/{b}.gz" for b in self.blobs), lines)
        self.assertEqual(len([l for l in lines if l.startswith("HEAD ")]), len(self.blobs), lines)
        for line in lines:
            self.assertIn('auth="-" cookie="-" cf="-" cfs="-" ae="identity" ua="tarnok-publish/', line)

    @unittest.skipIf(PUBLISH.endswith(".exe"), "the same road as above; the native run covers it")
    def test_nginx_with_a_complete_copy(self):
        n = self.nginx(self.mirror_copy("complete"))
        for args in ([], ["--quick"]):
            r = tool("check-mirror", *args, n.url, self.rel)
            self.assertEqual(r.returncode, 0, r)
            total = len(self.blobs)
            self.assertRegex(r.stdout.decode(), rf"^mirror {n.url} for release 2026.12.17.1: {total} of {total} blobs")

    def test_devsite_mirror_faults(self):
        site = Devsite(WORK, self.rel)
        self.addCleanup(site.stop)
        sha = self.blobs[4]
        cases = [
            # fault on one blob, what the line says, extra flags
            ({"wrong_bytes": True}, "different: ", []),
            ({"extra_bytes": 10}, "different: ", []),
            ({"corrupt_gzip": True}, "different: ", []),
            ({"status": 404}, "missing: ", []),
            ({"status": 503}, "failed: ", []),
            ({"truncate": 1000}, "failed: ", []),
            ({"reset": 1000}, "failed: ", []),
            ({"redirect": site.url + "/api/updater/v1/blob/" + sha}, "redirected: ", []),
            ({"stall": 5, "stall_after": 1000}, "failed: ", ["--idle", "1"]),
        ]
        for fault, want, flags in cases:
            with self.subTest(fault=fault):
                site.mirror_faults({sha: fault})
                before = len(site.site_requests())
                r = tool("check-mirror", *flags, site.mirror, self.rel)
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, out)
                problems = [l for l in out.splitlines() if not l.startswith("mirror ")]
                self.assertEqual(len(problems), 1, out)
                self.assertTrue(problems[0].startswith(f"{want}{site.mirror}{sha}.gz ({self.path[sha]}): "), out)
                # The redirect's target, the site itself, is never asked.
                self.assertEqual(site.site_requests()[before:], [])
        if not PUBLISH.endswith(".exe"):  # WinHTTP words its receive time-out itself
            self.assertIn("nothing received for 1 s", out)
        site.mirror_faults({})
        self.assertEqual(tool("check-mirror", site.mirror, self.rel).returncode, 0)

    def test_a_bomb_of_the_recorded_length(self):
        # The largest blob, so that a bomb of 40 MiB of zeros (about 40 KiB) fits in it.
        sha = max(self.blobs, key=lambda b: self.record[b]["zsize"])
        zsize, size = self.record[sha]["zsize"], self.record[sha]["size"]
        bomb = gzip.compress(bytes(40 << 20), 9, mtime=0)
        self.assertLess(len(bomb) + 100, zsize)
        # A second member of stored bytes makes it exactly as long as the release says,
        # and a whole gzip stream, so that only its unpacked length is wrong.
        k = zsize - len(bomb) - 23
        for _ in range(10):
            filler = gzip.compress(os.urandom(k), 0, mtime=0)
            if len(bomb) + len(filler) == zsize:
                break
            k += zsize - len(bomb) - len(filler)
        root = self.mirror_copy("bomb")
        write(os.path.join(root, sha + ".gz"), bomb + filler)
        self.assertEqual(os.path.getsize(os.path.join(root, sha + ".gz")), zsize)
        n = self.nginx(root)
        r = tool("check-mirror", n.url, self.rel)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 1, out)
        # Said at the first byte past the file's length, not after unpacking 40 MiB.
        self.assertIn(f"different: {n.url}{sha}.gz ({self.path[sha]}): unpacks to more than the {size} bytes "
                      f"the release says\n", out)
        self.assertIn("0 missing, 1 different, 0 redirected, 0 failed", out)

    def test_answers_without_end(self):
        # Error pages, and a blob a byte at a time: each transfer ends, at 64 KiB of a
        # page or at its time limit, and the run with it.
        total = len(self.blobs)
        page = b"<p>Something went wrong.</p>\n" * 2048
        # The start of a good gzip stream: nothing in it is wrong but its pace.
        trickle = gzip.compress(os.urandom(1 << 16), 0, mtime=0)
        cases = [
            # status, body, pace, extra flags, what every line says
            (500, page, None, [], "failed: {url}{sha}.gz ({path}): answered 500\n"),
            (404, page, None, [], "missing: {url}{sha}.gz ({path}): answered 404\n"),
            (200, trickle, 0.1, ["--idle", "2", "--max-time", "3"], "failed: {url}{sha}.gz ({path}): "),
        ]
        for status, body, pace, flags, line in cases:
            with self.subTest(status=status, pace=pace):
                host = Endless(status, body, pace)
                self.addCleanup(host.stop)
                r = tool("check-mirror", "--connections", "16", *flags, host.url, self.rel)
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 1, out)
                for sha in self.blobs:
                    self.assertIn(line.format(url=host.url, sha=sha, path=self.path[sha]), out)
                self.assertIn(f": 0 of {total} blobs", out)
                if pace and not PUBLISH.endswith(".exe"):  # WinHTTP's own words may differ
                    self.assertEqual(out.count(": not done in 3 s\n"), total, out)
                # What a page could push before we hung up: socket buffers, not gigabytes.
                self.assertLess(host.sent(), total * (16 << 20), out)
                host.stop()

    @unittest.skipIf(PUBLISH.endswith(".exe"), "a Linux terminal is no Windows console")
    def test_progress_on_a_terminal_and_in_a_log(self):
        n = self.nginx(self.mirror_copy("progress"))
        master, slave = pty.openpty()
        try:
            r = tool("check-mirror", n.url, self.rel, stderr=slave)
        finally:
            os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        self.assertEqual(r.returncode, 0, r)
        total = len(self.blobs)
        # One line rewritten in place, ending with the whole count.
        self.assertIn(b"\rcheck-mirror: ", shown)
        self.assertRegex(shown.decode(), rf"check-mirror: {total}/{total} files, [\d.]+ KiB of [\d.]+ KiB in 0:0\d *\r?\n$")
        # In a log: plain lines only.
        r = tool("verify", "--pub", os.path.join(SRC, "keys", "dev-release.pub"), self.rel)
        self.assertEqual(r.returncode, 0, r)
        self.assertNotIn(b"\r", r.stderr)
        self.assertRegex(r.stderr.decode(), rf"^verify: {total}/{total} files, .* in 0:0\d\n$")
        self.assertIn(b"everything holds", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
