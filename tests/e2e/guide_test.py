#!/usr/bin/env python3
"""The operators' guide (docs/operators.md), run as written: every ```sh block in the
order of the page, in one bash session, against a development site standing in for the
shard's web site, nginx standing in for its mirror, and the development updater under
Wine. The ```sh settings block is replaced by loopback values; ```sh build blocks, which
compile the shard's own updater (its configuration runs always) or use it, run only
with TARNOK_GUIDE_BUILD=1.

Environment (set by CTest) as for e2e_test.py: TARNOK_PUBLISH, TARNOK_SOURCE_DIR,
TARNOK_E2E_WORK, and the Wine prefix of the test run."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import e2e_test as e2e  # noqa: E402
from servers import Devsite, Nginx, free_port  # noqa: E402

WORK = os.path.join(e2e.WORK, "guide")
GUIDE = os.path.join(e2e.SRC, "docs", "operators.md")
BUILD = os.environ.get("TARNOK_GUIDE_BUILD") == "1"


def blocks(text):
    """(kind, body) of every fenced block whose info string starts with "sh"."""
    return [(m.group(1).strip(), m.group(2)) for m in re.finditer(r"^```sh([^\n]*)\n(.*?)^```$", text, re.S | re.M)]


class Guide(unittest.TestCase):
    def test_every_command_of_the_guide(self):
        with open(GUIDE, encoding="utf-8") as f:
            found = blocks(f.read())
        self.assertEqual([k for k, _ in found].count("settings"), 1)
        self.assertGreater(len(found), 10)

        shutil.rmtree(WORK, ignore_errors=True)
        home = os.path.join(WORK, "home")
        os.makedirs(os.path.join(home, "site", "blobs"))
        os.makedirs(os.path.join(home, "mirror"))
        game = e2e.sample_game(os.path.join(home, "tarnok-game"), files=12)
        bin_dir = os.path.join(WORK, "bin")
        os.makedirs(bin_dir)
        os.symlink(e2e.PUBLISH, os.path.join(bin_dir, "tarnok-publish"))

        # The shard's web site and its mirror, on loopback.
        site = Devsite(WORK, os.path.join(home, "site"), lifetime=900, extra=["--token", "guide-token"])
        self.addCleanup(site.stop)
        nginx = Nginx(WORK, os.path.join(home, "mirror"))
        self.addCleanup(nginx.stop)
        settings = "\n".join([
            # The real path: CMake lays out a build folder inside the source tree by it.
            f"src={os.path.realpath(e2e.SRC)}", "game=~/tarnok-game", "rel=~/tarnok-releases", "keys=~/tarnok-keys",
            f"site={site.url}", "site_blobs=~/site/blobs/", "site_release=~/site/release.json",
            f"mirror={nginx.url}", "mirror_dest=~/mirror/",
            f"devsite_port={free_port()}", f"devsite_mirror_port={free_port()}", ""])
        # A stand-in for the shard's code-signing certificate.
        keys = os.path.join(home, "tarnok-keys")
        os.makedirs(keys)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Tarnok guide", "-keyout", os.path.join(keys, "codesign.key"),
                        "-out", os.path.join(keys, "codesign.pem")], check=True, capture_output=True)

        script = ["set -euxo pipefail"]
        for kind, body in found:
            if kind == "settings":
                body = settings
            elif kind == "build" and not BUILD:
                continue
            else:
                self.assertIn(kind, ("", "build"), "an unknown kind of block: " + kind)
            script.append(body)
        env = dict(os.environ, HOME=home, PATH=bin_dir + os.pathsep + os.environ["PATH"], TARNOK_NO_BROWSER="1")
        log = os.path.join(WORK, "guide.log")
        with open(log, "wb") as out:
            p = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=home, env=env, stdout=out,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                code = p.wait(600)
            finally:
                # Whatever the guide started and did not stop goes with its session.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        text = e2e.read(log).decode("utf-8", "replace")
        self.assertEqual(code, 0, text[-6000:])

        # The guide ends on the day of the pre-loaded release, signed with the rotated key.
        self.assertEqual(self.served_version(site), "2026.12.24.1")
        self.assertIn("release 2026.12.20.1 announces next release 2026.12.24.1: ", text)
        with open(os.path.join(home, "tarnok-keys", "release-2.pub")) as f:
            new_key = f.read().strip()
        r = subprocess.run([e2e.PUBLISH, "verify", "--pub", new_key, os.path.join(home, "site")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Every verify and check-mirror of the guide held, except the one meant to fail.
        self.assertEqual(text.count("; everything holds"), text.count("+ tarnok-publish verify") - 1, text[-4000:])
        self.assertEqual(len(re.findall(r"^mirror \S+ for release \S+: (\d+) of \1 blobs", text, re.M)),
                         text.count("+ tarnok-publish check-mirror"))
        # Every blob of the release the site serves is on the mirror it names.
        r = subprocess.run([e2e.PUBLISH, "check-mirror", nginx.url, os.path.join(home, "site")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)

    def envelope(self, site):
        req = urllib.request.Request(site.url + "/api/updater/v1/manifest",
                                     headers={"Authorization": "Bearer guide-token"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())["release"]

    def served_version(self, site):
        return json.loads(base64.b64decode(self.envelope(site)["payload"]))["version"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
