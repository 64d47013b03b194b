#!/usr/bin/env python3
"""What another user plants in the game folder: the real TarnokUpdater.exe under Wine
against the development site. Nothing planted in the updater's own folders stops an
update; a link on a game path stops it with a text that names the link, and nothing
outside the game folder changes.

Environment as for e2e_test.py.
"""

import json
import os
import shutil
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import EXE, WORK, Site, publish, read, sample_game, tree, updater, write  # noqa: E402

SKIP = ("tarnok-updater.json", ".tarnok-update")


class Planted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.v1 = sample_game(os.path.join(WORK, "planted-v1"), seed=5, files=8)
        cls.v2 = os.path.join(WORK, "planted-v2")
        shutil.rmtree(cls.v2, ignore_errors=True)
        shutil.copytree(cls.v1, cls.v2)
        write(os.path.join(cls.v2, "data", "file001.mul"), b"changed " * 5000)
        write(os.path.join(cls.v2, "data", "new.mul"), b"new " * 7000)
        cls.rel1 = publish(cls.v1, os.path.join(WORK, "planted-rel1"), "2026.12.20.1")
        cls.rel2 = publish(cls.v2, os.path.join(WORK, "planted-rel2"), "2026.12.21.1")

    def setUp(self):
        self.site = Site("planted-" + self._testMethodName, self.rel1)
        self.addCleanup(self.site.stop)
        self.game = os.path.join(WORK, "game-" + self._testMethodName)
        self.outside = os.path.join(WORK, "outside-" + self._testMethodName)
        for d in (self.game, self.outside):
            shutil.rmtree(d, ignore_errors=True)
        write(os.path.join(self.outside, "victim.txt"), "keep me")
        r = updater(EXE, self.game, self.site.url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(tree(self.game, skip=SKIP), tree(self.v1))

    def next_release(self):
        req = urllib.request.Request(self.site.url + "/_dev/release", method="PUT",
                                     data=json.dumps({"release": self.rel2}).encode())
        urllib.request.urlopen(req, timeout=10).close()

    def assertOutsideUntouched(self):
        self.assertEqual(tree(self.outside), {"victim.txt": b"keep me"})

    def own_folders(self):
        return sorted(n for n in os.listdir(self.game) if n.startswith(".tarnok-update"))

    def test_a_planted_staging_entry_never_stops_an_update(self):
        # A file where the staging folder belongs is removed as itself. A link there
        # (which Wine cannot delete by its own name) is left alone and never followed:
        # the pass stages in a fresh folder, which the next pass sweeps.
        cases = {
            "file": lambda p: write(p, "planted"),
            "link": lambda p: os.symlink(self.outside, p),
        }
        for kind, plant in cases.items():
            with self.subTest(planted=kind):
                staging = os.path.join(self.game, ".tarnok-update")
                if os.path.islink(staging) or os.path.isfile(staging):
                    os.remove(staging)
                shutil.rmtree(staging, ignore_errors=True)
                plant(staging)
                for flags in ((), ("--repair",)):
                    r = updater(EXE, self.game, self.site.url, *flags)
                    self.assertEqual(r.code, 0, r)
                self.next_release()
                r = updater(EXE, self.game, self.site.url)
                self.assertEqual(r.code, 0, r)
                self.assertIn("Hra je aktuální", r.out)
                self.assertEqual(tree(self.game, skip=SKIP), tree(self.v2))
                self.assertOutsideUntouched()
                if kind == "link":
                    self.assertTrue(os.path.islink(staging))
                    r = updater(EXE, self.game, self.site.url)
                    self.assertEqual(r.code, 0, r)
                    self.assertEqual(self.own_folders(), [".tarnok-update"], "the fallback folders are swept")
                # Back to release 1 for the next case.
                req = urllib.request.Request(self.site.url + "/_dev/release", method="PUT",
                                             data=json.dumps({"release": self.rel1}).encode())
                urllib.request.urlopen(req, timeout=10).close()
                self.assertEqual(updater(EXE, self.game, self.site.url).code, 0)

    def test_a_link_to_the_same_path_on_another_drive_is_a_link(self):
        # Drive Y: holds a tree laid out like Z:, so the link's target has the very path
        # the pre-load folder would have, but on another drive.
        ydrive = os.path.join(WORK, "ydrive")
        shutil.rmtree(ydrive, ignore_errors=True)
        twin = os.path.join(ydrive, os.path.abspath(self.game).lstrip("/"), ".tarnok-preload")
        write(os.path.join(twin, "ab", "victim.txt"), "keep me")
        write(os.path.join(twin, "docs", "report.odt"), "the player's report")
        victims = tree(twin)
        dev = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "y:")
        if os.path.lexists(dev):
            os.remove(dev)
        os.symlink(ydrive, dev)
        self.addCleanup(os.remove, dev)
        link = os.path.join(self.game, ".tarnok-preload")
        os.symlink(os.path.join(dev, os.path.abspath(self.game).lstrip("/"), ".tarnok-preload"), link)
        # Release 1 announces nothing: a pass would clear the pre-load folder.
        for flags in ((), ("--repair",)):
            r = updater(EXE, self.game, self.site.url, *flags)
            self.assertEqual(r.code, 0, r)
        self.assertEqual(tree(twin), victims, "nothing is deleted through the link")
        self.assertEqual(tree(self.game, skip=SKIP + (".tarnok-preload",)), tree(self.v1))

    def test_a_linked_game_folder_is_refused_by_its_own_name(self):
        data = os.path.join(self.game, "data")
        real = os.path.join(self.game, "data.real")
        os.rename(data, real)
        os.symlink(real, data)
        before = tree(real)
        self.next_release()
        for flags in ((), ("--repair",)):
            r = updater(EXE, self.game, self.site.url, *flags)
            self.assertEqual(r.code, 1, r)
            self.assertIn("Složka data je odkaz (junction nebo symbolický odkaz) a updater přes ni nezapisuje. "
                          "Smaž ten odkaz (ne složku, na kterou vede) a zkus to znovu.", r.out + r.err)
            self.assertEqual(tree(real), before, "nothing is written through the link")
            self.assertTrue(os.path.islink(data), "the player's link is not replaced")
        self.assertOutsideUntouched()
        # The player deletes the link as told: the next ordinary pass ends ready.
        os.remove(data)
        r = updater(EXE, self.game, self.site.url)
        self.assertEqual(r.code, 0, r)
        want = tree(self.v2)
        want.update({"data.real/" + k: v for k, v in before.items()})
        self.assertEqual(tree(self.game, skip=SKIP), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
