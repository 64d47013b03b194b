#!/usr/bin/env python3
"""The development site on its own: loopback only, ranges, faults from a file,
sessions, report/logout records, switching the served release and the maximum
lifetime."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SITE = os.path.join(os.environ.get("TARNOK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                    "tools", "devsite", "devsite.py")
SHA = "d" * 64
DATA = bytes(i % 251 for i in range(5000))


def start(tmp, *extra):
    url_file = os.path.join(tmp, "url")
    if os.path.exists(url_file):
        os.remove(url_file)
    p = subprocess.Popen([sys.executable, SITE, "--port", "0", "--port-file", url_file, *extra],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        if os.path.exists(url_file):
            with open(url_file) as f:
                return p, f.read().strip()
        if p.poll() is not None:
            return p, None
        time.sleep(0.05)
    p.kill()
    raise RuntimeError("devsite did not start")


def fetch(url, method="GET", body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class DevsiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        rel = os.path.join(cls.tmp, "release")
        os.makedirs(os.path.join(rel, "blobs"))
        with open(os.path.join(rel, "blobs", SHA + ".gz"), "wb") as f:
            f.write(DATA)
        with open(os.path.join(rel, "release.json"), "w") as f:
            json.dump({"payload": "cA==", "signature": "cw=="}, f)
        cls.faults = os.path.join(cls.tmp, "faults.json")
        cls.log = os.path.join(cls.tmp, "log.json")
        mirror_file = os.path.join(cls.tmp, "mirror")
        cls.proc, cls.url = start(cls.tmp, "--release", rel, "--token", "T", "--faults", cls.faults,
                                  "--log", cls.log, "--max-lifetime", "120", "--mirror-port", "0",
                                  "--mirror-port-file", mirror_file)
        with open(mirror_file) as f:
            cls.mirror = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.proc.stderr.close()

    def blob(self, rng=None, session=None):
        h = {"Authorization": "Bearer T"}
        if rng:
            h["Range"] = rng
        if session:
            h["X-Devsite-Session"] = session
        return fetch(f"{self.url}/api/updater/v1/blob/{SHA}", headers=h)

    def test_ranges(self):
        cases = [
            (None, 200, None, DATA),
            ("bytes=1000-", 206, "bytes 1000-4999/5000", DATA[1000:]),
            ("bytes=4999-", 206, "bytes 4999-4999/5000", DATA[4999:]),
            ("bytes=5000-", 416, "bytes */5000", b""),
            ("bytes=x-", 416, "bytes */5000", b""),
        ]
        for rng, status, cr, body in cases:
            s, h, b = self.blob(rng)
            self.assertEqual(s, status, rng)
            self.assertEqual(h.get("Content-Range"), cr, rng)
            self.assertEqual(b, body, rng)
        s, _, b = fetch(f"{self.url}/api/updater/v1/blob/{SHA}")
        self.assertEqual((s, json.loads(b)), (401, {"error": "invalid_token"}))
        s, _, _ = fetch(f"{self.url}/api/updater/v1/blob/..%2f..%2frelease.json", headers={"Authorization": "Bearer T"})
        self.assertEqual(s, 404)

    def test_faults_from_file_apply_without_restart(self):
        with open(self.faults, "w") as f:
            json.dump({"blob": [{"status": 503, "count": 1, "body": {"error": "busy"}},
                                {"content_range": "bytes 0-"}]}, f)
        try:
            s, _, b = self.blob("bytes=10-")
            self.assertEqual((s, json.loads(b)), (503, {"error": "busy"}))
            s, h, _ = self.blob("bytes=10-")
            self.assertEqual((s, h.get("Content-Range")), (206, "bytes 0-"))
        finally:
            with open(self.faults, "w") as f:
                f.write("{}")
            os.utime(self.faults, (time.time() + 5, time.time() + 5))

    def test_sessions_and_records(self):
        cfg = {"tokens": ["S"], "faults": {"blob": {"corrupt_gzip": True}}}
        s, _, _ = fetch(f"{self.url}/_dev/session/a", "PUT", json.dumps(cfg).encode())
        self.assertEqual(s, 204)
        s, _, b = fetch(f"{self.url}/api/updater/v1/blob/{SHA}",
                        headers={"Authorization": "Bearer S", "X-Devsite-Session": "a"})
        self.assertEqual((s, b[:2], b[2:]), (200, b"\0\0", DATA[2:]))
        h = {"Authorization": "Bearer S", "X-Devsite-Session": "a", "Content-Type": "application/json"}
        s, _, _ = fetch(f"{self.url}/api/updater/v1/report", "POST", b'{"result":"ok"}', h)
        self.assertEqual(s, 204)
        s, _, _ = fetch(f"{self.url}/api/updater/v1/logout", "POST", b"{}", h)
        self.assertEqual(s, 204)
        s, _, b = fetch(f"{self.url}/api/updater/v1/manifest", headers=h)
        self.assertEqual((s, json.loads(b)), (401, {"error": "invalid_token"}))
        with open(self.log) as f:
            log = json.load(f)
        self.assertEqual(log["reports"][-1]["body"], {"result": "ok"})
        self.assertEqual(log["logouts"][-1]["body"], {})
        s, _, b = fetch(f"{self.url}/_dev/session/a")
        self.assertEqual([r["path"].rsplit("/", 1)[-1] for r in json.loads(b)["requests"]],
                         [SHA, "report", "logout", "manifest"])
        s, _, b = fetch(f"{self.url}/_dev/session/b", "PUT", b"[1]")
        self.assertEqual(s, 400)

    def test_static_mirror_with_its_own_faults_and_log(self):
        # The blobs/ folder as a plain host: ranges, no token, no API.
        self.assertRegex(self.mirror, r"^http://127\.0\.0\.1:\d+/$")
        fetch(f"{self.url}/_dev/mirror", "PUT", b"{}")
        self.assertEqual(fetch(f"{self.mirror}{SHA}.gz")[::2], (200, DATA))
        s, h, b = fetch(f"{self.mirror}{SHA}.gz", headers={"Range": "bytes=1000-", "X-Probe": "1"})
        self.assertEqual((s, h.get("Content-Range"), b), (206, "bytes 1000-4999/5000", DATA[1000:]))
        self.assertEqual(fetch(f"{self.mirror}{'e' * 64}.gz")[0], 404)
        self.assertEqual(fetch(f"{self.mirror}api/updater/v1/blob/{SHA}")[0], 404)
        s, _, b = fetch(f"{self.url}/_dev/mirror")
        reqs = json.loads(b)["requests"]
        self.assertEqual([r["path"] for r in reqs][:2], [f"/{SHA}.gz"] * 2)
        self.assertEqual(reqs[1]["headers"]["x-probe"], "1")
        # Faults of its own, whatever the site's sessions hold.
        faults = {"blob": [{"status": 404, "count": 1}, {"wrong_bytes": True, "count": 1},
                           {"truncate": 100, "count": 1}, {"reset": 100, "count": 1}]}
        self.assertEqual(fetch(f"{self.url}/_dev/mirror", "PUT", json.dumps({"faults": faults}).encode())[0], 204)
        self.assertEqual(fetch(f"{self.mirror}{SHA}.gz")[0], 404)
        s, _, b = fetch(f"{self.mirror}{SHA}.gz")
        self.assertEqual((s, len(b), sum(x != y for x, y in zip(b, DATA))), (200, len(DATA), 1))
        for _ in range(2):  # truncated, then reset: the body ends early either way
            with self.assertRaises(Exception):
                fetch(f"{self.mirror}{SHA}.gz")
        self.assertEqual(fetch(f"{self.mirror}{SHA}.gz")[::2], (200, DATA))
        s, _, b = fetch(f"{self.url}/_dev/mirror")
        self.assertEqual(len(json.loads(b)["requests"]), 5)
        # The site's own log saw none of it.
        s, _, b = fetch(f"{self.url}/_dev/session/default")
        self.assertFalse([r for r in json.loads(b)["requests"] if r["path"].endswith(".gz")])

    def test_device_sign_in_with_the_confirm_page(self):
        s, _, b = fetch(f"{self.url}/api/updater/v1/device", "POST", b"{}")
        d = json.loads(b)
        self.assertRegex(d["user_code"], r"^[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}$")
        self.assertEqual(d["verification_uri_complete"], self.url + "/Updater/" + d["user_code"])
        poll = lambda: fetch(f"{self.url}/api/updater/v1/token", "POST",
                             json.dumps({"device_code": d["device_code"]}).encode())
        self.assertEqual(json.loads(poll()[2]), {"error": "authorization_pending"})
        s, _, page = fetch(d["verification_uri_complete"])
        self.assertIn(d["user_code"].encode(), page)
        fetch(d["verification_uri_complete"], "POST", b"action=confirm")
        s, _, b = poll()
        tok = json.loads(b)
        self.assertEqual((s, tok["account"]), (200, "Tester"))
        s, _, b = fetch(f"{self.url}/api/updater/v1/manifest", headers={"Authorization": "Bearer " + tok["access_token"]})
        self.assertEqual(json.loads(b)["release"], {"payload": "cA==", "signature": "cw=="})
        self.assertEqual(json.loads(poll()[2]), {"error": "expired_token"})  # a code is used once

    def test_switching_the_served_release(self):
        # Two release folders, as on the day a next release is published: each with its
        # own envelope and a blob the other lacks.
        def folder(name, payload, sha):
            d = os.path.join(self.tmp, name)
            os.makedirs(os.path.join(d, "blobs"), exist_ok=True)
            with open(os.path.join(d, "blobs", sha + ".gz"), "wb") as f:
                f.write(name.encode())
            with open(os.path.join(d, "release.json"), "w") as f:
                json.dump({"payload": payload, "signature": "cw=="}, f)
            return d

        today, day = folder("today", "dG9kYXk=", "a" * 64), folder("day", "ZGF5", "b" * 64)
        os.makedirs(os.path.join(self.tmp, "no-release"), exist_ok=True)
        mirror_file = os.path.join(self.tmp, "switch-mirror")
        p, url = start(self.tmp, "--release", today, "--token", "T", "--max-lifetime", "60",
                       "--mirror-port", "0", "--mirror-port-file", mirror_file)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        with open(mirror_file) as f:
            mirror = f.read().strip()
        auth = {"Authorization": "Bearer T"}

        def served(headers=None):
            s, _, b = fetch(f"{url}/api/updater/v1/manifest", headers={**auth, **(headers or {})})
            self.assertEqual(s, 200, b)
            return json.loads(b)["release"]["payload"]

        def blobs(headers=None):
            return {sha: (fetch(f"{url}/api/updater/v1/blob/{sha}", headers={**auth, **(headers or {})})[0],
                          fetch(f"{mirror}{sha}.gz")[0]) for sha in ("a" * 64, "b" * 64)}

        self.assertEqual(served(), "dG9kYXk=")
        self.assertEqual(blobs(), {"a" * 64: (200, 200), "b" * 64: (404, 404)})
        # A session keeps a folder of its own whatever the site serves.
        s, _, _ = fetch(f"{url}/_dev/session/own", "PUT", json.dumps({"release": today, "tokens": ["S"]}).encode())
        self.assertEqual(s, 204)

        s, _, _ = fetch(f"{url}/_dev/release", "PUT", json.dumps({"release": day}).encode())
        self.assertEqual(s, 204)
        self.assertEqual(served(), "ZGF5")  # the same token: nobody signs in again
        self.assertEqual(blobs(), {"a" * 64: (404, 404), "b" * 64: (200, 200)})
        self.assertEqual(json.loads(fetch(f"{url}/_dev/release")[2]), {"release": day})
        own = {"Authorization": "Bearer S", "X-Devsite-Session": "own"}
        self.assertEqual(served(own), "dG9kYXk=")
        self.assertEqual({k: v[0] for k, v in blobs(own).items()}, {"a" * 64: 200, "b" * 64: 404})

        # A bad switch is refused and changes nothing.
        for body, detail in ((json.dumps({"release": os.path.join(self.tmp, "nothing")}), "not a release folder"),
                             (json.dumps({"release": os.path.join(self.tmp, "no-release")}), "no release.json"),
                             (json.dumps({}), "not a release folder"),
                             ("[1]", "not an object"),
                             ("{", "")):
            s, _, b = fetch(f"{url}/_dev/release", "PUT", body.encode())
            self.assertEqual(s, 400, body)
            self.assertIn(detail, json.loads(b)["detail"], body)
            self.assertEqual(served(), "ZGF5", body)
        s, _, b = fetch(f"{url}/_dev/session/bad", "PUT", json.dumps({"release": "/nothing/here"}).encode())
        self.assertEqual(s, 400)

        # An operator's way works too: a new release.json put in place of the old one.
        tmp = os.path.join(day, "release.json.new")
        with open(tmp, "w") as f:
            json.dump({"payload": "bmV4dA==", "signature": "cw=="}, f)
        os.replace(tmp, os.path.join(day, "release.json"))
        self.assertEqual(served(), "bmV4dA==")

    def test_link_shares_one_rate_and_delays_each_answer(self):
        # 8 Mbit/s is 1,000,000 bytes a second; two downloads of 300,000 bytes at once share it.
        rel = os.path.join(self.tmp, "link-release")
        os.makedirs(os.path.join(rel, "blobs"), exist_ok=True)
        big = bytes(300_000)
        with open(os.path.join(rel, "blobs", "e" * 64 + ".gz"), "wb") as f:
            f.write(big)
        p, url = start(self.tmp, "--release", rel, "--token", "T", "--max-lifetime", "60", "--link", "8M,200ms")
        try:
            got = []

            def get():
                t0 = time.monotonic()
                s, _, b = fetch(f"{url}/api/updater/v1/blob/{'e' * 64}", headers={"Authorization": "Bearer T"})
                got.append((s, b, time.monotonic() - t0))

            t0 = time.monotonic()
            threads = [threading.Thread(target=get) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            both = time.monotonic() - t0
            self.assertEqual([(s, b) for s, b, _ in got], [(200, big)] * 2)
            # Never faster than the line: the delay, then 600,000 bytes at 1,000,000 a second,
            # less the 50 ms that a late sender may catch up on.
            self.assertGreaterEqual(both, 0.2 + 0.6 - 0.05 - 0.01)
        finally:
            p.kill()
            p.wait()
            p.stderr.close()
        p, url = start(self.tmp, "--link", "20Mbit,30ms")
        p.wait(timeout=10)
        self.assertEqual((p.returncode, url), (2, None))
        self.assertIn(b"--link '20Mbit,30ms': expected RATE,DELAY", p.stderr.read())
        p.stderr.close()

    def test_link_values(self):
        sys.path.insert(0, os.path.dirname(SITE))
        from devsite import parse_link
        for text, want in (("20M,30ms", (20e6, 0.03)), ("100M,30", (100e6, 0.03)), ("1.5G,0.5s", (1.5e9, 0.5)),
                           ("512k,0", (512e3, 0)), ("0,30", (0, 0.03))):
            self.assertEqual(parse_link(text), want, text)
        for bad in ("20", "20M", "20X,30", "20M,", "fast,30ms", "20M,30min", "-1,30", "20m,30"):
            with self.assertRaises(ValueError, msg=bad):
                parse_link(bad)

    def test_loopback_only_and_lifetime(self):
        p, url = start(self.tmp, "--host", "0.0.0.0")
        p.wait(timeout=10)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"loopback", p.stderr.read())
        p.stderr.close()
        p, url = start(self.tmp, "--max-lifetime", "0.5")
        self.assertTrue(url.startswith("http://127.0.0.1:"))
        p.wait(timeout=10)
        p.stderr.close()


if __name__ == "__main__":
    unittest.main()
