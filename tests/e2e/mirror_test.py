#!/usr/bin/env python3
"""Blobs from static mirrors, end to end: the real TarnokUpdater.exe under Wine, a
release that names mirrors, a real nginx serving the publisher's blobs/ folder as it
is, the development site's own mirror port for faults, and the updater of the commit
before mirrors existed.

Environment (set by CTest) as for e2e_test.py, and TARNOK_DEVSITE_DIR (the trusted
test authority's folder, with a server certificate for localhost) and
TARNOK_EARLIER_EXE (see earlier.py)."""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
from servers import Nginx, free_port  # noqa: E402
from earlier import earlier_exe  # noqa: E402

WORK = os.path.join(e2e.WORK, "mirror")
CA_DIR = os.environ.get("TARNOK_DEVSITE_DIR", "")


def random_game(root, files=12):
    """Files that do not compress, so that a blob is as long as a fault needs."""
    shutil.rmtree(root, ignore_errors=True)
    for i in range(files):
        e2e.write(os.path.join(root, "data", f"f{i:02}.mul"), os.urandom(40000 + i * 9000))
    e2e.write(os.path.join(root, "Client.exe"), b"MZ" + os.urandom(70000))
    e2e.write(os.path.join(root, "settings.ini"), "[hra]\n")
    return root


class Mirrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.game = random_game(os.path.join(WORK, "v1"))

    def game_dir(self, name):
        d = os.path.join(WORK, "game-" + name)
        shutil.rmtree(d, ignore_errors=True)
        return d

    def shas(self, rel):
        return {n[:-3] for n in os.listdir(os.path.join(rel, "blobs"))}

    def site(self, name, rel, mirror_port=None):
        extra = ["--mirror-port", str(mirror_port)] if mirror_port else []
        s = e2e.Site("mirror-" + name, rel, extra=extra)
        self.addCleanup(s.stop)
        return s

    def site_blobs(self, site, since=0):
        """(sha, Range) of every request to the site's blob endpoint."""
        return [(q["path"].rsplit("/", 1)[1], q["headers"].get("range"))
                for q in site.requests()[since:] if "/blob/" in q["path"]]

    def mirror_log(self, site):
        with urllib.request.urlopen(site.url + "/_dev/mirror", timeout=10) as r:
            return [q for q in json.loads(r.read())["requests"] if q["path"].endswith(".gz")]

    def set_mirror_faults(self, site, faults):
        req = urllib.request.Request(site.url + "/_dev/mirror", method="PUT", data=json.dumps({"faults": faults}).encode())
        urllib.request.urlopen(req, timeout=10).close()

    def test_a_fresh_install_comes_whole_from_nginx(self):
        cert, key = os.path.join(CA_DIR, "server.pem"), os.path.join(CA_DIR, "server.key")
        self.assertTrue(os.path.exists(cert), "the trusted test certificate for localhost is missing")
        port = free_port()
        base = f"https://localhost:{port}/"
        rel = e2e.publish(self.game, os.path.join(WORK, "rel-nginx"), "2026.12.17.1", "--mirror", base)
        nginx = Nginx(WORK, os.path.join(rel, "blobs"), port, tls=(cert, key))
        self.addCleanup(nginx.stop)
        site = self.site("nginx", rel)
        game = self.game_dir("nginx")
        env = dict(os.environ, CF_ACCESS_CLIENT_ID="access-id", CF_ACCESS_CLIENT_SECRET="access-secret")
        r = e2e.updater(e2e.EXE, game, site.url, env=env)
        self.assertEqual(r.code, 0, r)
        e2e.EndToEnd.assertInstalled(self, game, self.game)

        # The site signed the player in and served the manifest, with the access fields,
        # but not one blob.
        self.assertEqual(self.site_blobs(site), [])
        self.assertTrue(any(q["headers"].get("cf-access-client-id") == "access-id" for q in site.requests()))
        # Every blob came from nginx, once, with nothing of the account.
        lines = nginx.lines()
        self.assertEqual(sorted(line.split()[1][1:-3] for line in lines), sorted(self.shas(rel)), lines)
        for line in lines:
            self.assertIn(" 200 ", line)
            self.assertIn('auth="-" cookie="-" cf="-" cfs="-" ae="identity" ua="TarnokUpdater/' + e2e.VERSION + ' (', line)
        self.assertEqual(r.err.count("from mirror " + base), len(self.shas(rel)), r.err)
        self.assertNotIn("set aside", r.err)

    def test_a_failing_mirror_is_set_aside_and_the_site_serves_the_rest(self):
        port = free_port()
        base = f"http://127.0.0.1:{port}/"
        rel = e2e.publish(self.game, os.path.join(WORK, "rel-faults"), "2026.12.17.2", "--mirror", base)
        dead = f"http://127.0.0.1:{free_port()}/"  # nothing listens there
        rel_dead = e2e.publish(self.game, os.path.join(WORK, "rel-dead"), "2026.12.17.2", "--mirror", dead)
        site = self.site("faults", rel, mirror_port=port)
        site_dead = self.site("dead", rel_dead)
        shas = self.shas(rel)
        cases = [
            # name, fault, whether the site continues a blob from the mirror's bytes
            ("refused connection", None, False),
            ("404", {"status": 404, "body": "<html>not here</html>"}, False),
            ("truncated body", {"truncate": 1000}, True),
            ("connection reset", {"reset": 1000}, None),
            ("wrong bytes", {"wrong_bytes": True}, False),
            # Not followed: the mirror cannot send the updater anywhere, not even to the site.
            ("redirect", {"redirect": site.url + "/api/updater/v1/blob/" + "0" * 64}, False),
            ("stall", {"stall": 90, "stall_after": 1000}, True),
            # Never idle for the idle limit, yet far below what a mirror must bring in a minute.
            ("trickle", {"trickle": 5}, None),
        ]
        for name, fault, resumes in cases:
            with self.subTest(name):
                s, mirror = (site_dead, dead) if fault is None else (site, base)
                if fault is not None:
                    self.set_mirror_faults(site, {"blob": fault})
                before = len(s.requests())
                game = self.game_dir("faults")
                r = e2e.updater(e2e.EXE, game, s.url)
                self.assertEqual(r.code, 0, r)
                e2e.EndToEnd.assertInstalled(self, game, self.game)
                # Set aside at its first failure: only the downloads already under way
                # (four at a time) ever reached it; the site served every blob.
                self.assertEqual(r.err.count(f"mirror {mirror} set aside: "), 1, r.err)
                asked = self.site_blobs(s, before)
                self.assertEqual({sha for sha, _ in asked}, shas)
                if fault is not None:
                    failed = [q["path"][1:-3] for q in self.mirror_log(site)]
                    self.assertTrue(1 <= len(failed) <= 4, failed)
                    first = {sha: rng for sha, rng in reversed(asked)}  # each blob's first request
                    continued = [first[sha] for sha in failed if first[sha]]
                    if resumes is True:
                        self.assertIn("bytes=1000-", continued, asked)
                    elif resumes is False:
                        self.assertEqual(continued, [], asked)

    def test_dead_and_lying_mirrors_cost_the_site_nothing(self):
        """Mirrors that fail (nginx answering 404 below a wrong folder, the devsite's
        mirror sending a wrong byte and then cutting the connection) are passed over at
        once, without spending an attempt or a wait; an honest mirror after the liar
        starts each blob afresh and is never set aside."""
        cert, key = os.path.join(CA_DIR, "server.pem"), os.path.join(CA_DIR, "server.key")
        port, liar_port = free_port(), free_port()
        good = f"https://localhost:{port}/"
        dead = [f"https://localhost:{port}/missing{i}/" for i in range(8)]
        liar = f"http://127.0.0.1:{liar_port}/"
        rows = [
            # name, mirrors, the mirrors set aside, whether the site serves the blobs
            ("eight dead mirrors", dead, dead, True),
            ("a liar before an honest mirror", [dead[0], liar, good], [dead[0], liar], False),
        ]
        nginx = None
        for i, (name, mirrors, failing, from_site) in enumerate(rows):
            with self.subTest(name):
                args = [a for m in mirrors for a in ("--mirror", m)]
                rel = e2e.publish(self.game, os.path.join(WORK, f"rel-dead{i}"), f"2026.12.17.{4 + i}", *args)
                if nginx is None:
                    nginx = Nginx(WORK, os.path.join(rel, "blobs"), port, tls=(cert, key))
                    self.addCleanup(nginx.stop)
                site = self.site(f"dead{i}", rel, mirror_port=liar_port if liar in mirrors else None)
                if liar in mirrors:
                    self.set_mirror_faults(site, {"blob": {"wrong_byte_at": 500, "truncate": 1000}})
                seen = len(nginx.lines())
                game = self.game_dir(f"dead{i}")
                r = e2e.updater(e2e.EXE, game, site.url)
                self.assertEqual(r.code, 0, r)
                e2e.EndToEnd.assertInstalled(self, game, self.game)
                for m in failing:
                    self.assertEqual(r.err.count(f"mirror {m} set aside: "), 1, r.err)
                self.assertEqual(r.err.count(" set aside: "), len(failing), r.err)
                self.assertNotIn("download attempt", r.err)  # no attempt, no wait spent
                asked = {sha for sha, _ in self.site_blobs(site)}
                self.assertEqual(asked, self.shas(rel) if from_site else set())
                served = [line for line in nginx.lines()[seen:] if "/missing" not in line]
                if from_site:
                    self.assertEqual(served, [])
                else:
                    self.assertTrue(self.mirror_log(site), "the liar was asked")
                    # Every blob from the honest mirror whole, none continued from the liar's bytes.
                    self.assertEqual(sorted(line.split()[1][1:-3] for line in served), sorted(self.shas(rel)), served)
                    for line in served:
                        self.assertIn(' 200 range="-"', line)

    def test_an_earlier_updater_ignores_the_mirrors(self):
        exe = earlier_exe()
        port = free_port()
        rel = e2e.publish(self.game, os.path.join(WORK, "rel-earlier"), "2026.12.17.3",
                          "--mirror", f"http://127.0.0.1:{port}/", "--mirror", "https://cdn.example/tarnok/")
        site = self.site("earlier", rel, mirror_port=port)
        game = self.game_dir("earlier")
        r = e2e.updater(exe, game, site.url)
        self.assertEqual(r.code, 0, r)
        e2e.EndToEnd.assertInstalled(self, game, self.game)
        self.assertEqual({sha for sha, _ in self.site_blobs(site)}, self.shas(rel))
        self.assertEqual(self.mirror_log(site), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
