#!/usr/bin/env python3
"""forgetfs alone, without Wine: what a cut keeps and what it forgets, on a real mount.

Needs root and /dev/fuse; it is skipped only where they are missing. Where they are
there, a mount that fails is a failure.
"""

import os
import shutil
import tempfile
import unittest

import mounts

DATA = bytes(range(251)) * 400  # 100,400 bytes: more than one FUSE write


def write(path, data, flush=False, mode="wb", at=None):
    with open(path, mode) as f:
        if at is not None:
            f.seek(at)
        f.write(data)
        f.flush()
        if flush:
            os.fsync(f.fileno())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    return {n: read(os.path.join(root, n)) for n in os.listdir(root)}


def renamed_unflushed(m):
    write(f"{m}/a.tmp", DATA)
    os.rename(f"{m}/a.tmp", f"{m}/a")


def renamed_flushed(m):
    write(f"{m}/a.tmp", DATA, flush=True)
    os.rename(f"{m}/a.tmp", f"{m}/a")


def through_rename_and_link(m):
    write(f"{m}/a.tmp", DATA[:1000])
    os.rename(f"{m}/a.tmp", f"{m}/a")
    os.link(f"{m}/a", f"{m}/b")
    write(f"{m}/b", DATA[:500], mode="r+b", at=800)


def appended_after_a_flush(m):
    write(f"{m}/a", DATA[:1000], flush=True)
    write(f"{m}/a", DATA[:700], mode="ab")


def truncated_and_extended(m):
    write(f"{m}/old0", b"N" * 1000, mode="r+b")
    os.truncate(f"{m}/old0", 300)
    os.truncate(f"{m}/old0", 1000)


def old_files(backing):
    """Files written before the mount: durable."""
    for i in range(8):
        write(os.path.join(backing, f"old{i}"), b"O" * 1000)


def overwritten_in_place(m):
    for i in range(8):
        write(f"{m}/old{i}", b"N" * 100, mode="r+b", at=50)


class ForgetFS(unittest.TestCase):
    def setUp(self):
        why = mounts.can_mount()
        if why:
            self.skipTest(why)
        self.work = tempfile.mkdtemp(prefix="forgetfs-test-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def mounted(self, name, prepare=None, **cut):
        backing = os.path.join(self.work, name, "backing")
        os.makedirs(backing)
        if prepare:
            prepare(backing)
        fs = mounts.ForgetFS(backing, os.path.join(self.work, name, "mnt"), os.path.join(self.work, name), **cut)
        self.addCleanup(fs.stop)
        return fs, backing

    def after_cut(self, act, prepare=None, mode="zeros", seed=0):
        """Runs act once to count its operations, then again with a cut right after it;
        returns the backing folder as the cut left it."""
        fs, _ = self.mounted(act.__name__ + "-dry", prepare)
        act(fs.mountpoint)
        count = fs.stop()
        self.assertGreater(count, 0)
        fs, backing = self.mounted(act.__name__ + "-cut", prepare, cut_at=count + 1, mode=mode, seed=seed)
        act(fs.mountpoint)
        with self.assertRaises(OSError):  # the cut: this one and every later call fail
            os.mkdir(os.path.join(fs.mountpoint, "after"))
        self.assertTrue(fs.cut())
        fs.stop()
        self.assertFalse(os.path.exists(os.path.join(backing, "after")))
        # The same cut asked for from outside once the work is done.
        fs, again = self.mounted(act.__name__ + "-end", prepare, cut_at=count + 100, mode=mode, seed=seed)
        act(fs.mountpoint)
        self.assertTrue(fs.cut_now())
        fs.stop()
        self.assertEqual(tree(again), tree(backing))
        return backing

    def test_what_a_cut_leaves(self):
        cases = [
            ("renamed into place unflushed: zeros at full length", renamed_unflushed, "zeros",
             {"a": bytes(len(DATA))}),
            ("flushed before the rename: kept", renamed_flushed, "zeros", {"a": DATA}),
            ("the loss follows the inode through a rename and a hard link", through_rename_and_link, "zeros",
             {"a": bytes(1300), "b": bytes(1300)}),
            ("only what came after the flush is lost", appended_after_a_flush, "zeros",
             {"a": DATA[:1000] + bytes(700)}),
            ("earlier bytes come back only up to a truncate", truncated_and_extended, "earlier",
             {"old0": b"O" * 300 + bytes(700)}),
        ]
        for name, act, mode, want in cases:
            with self.subTest(name):
                backing = self.after_cut(act, old_files, mode)
                untouched = {f"old{i}": b"O" * 1000 for i in range(8)}
                self.assertEqual(tree(backing), untouched | want)

    def test_mixed_cut_gives_back_earlier_bytes_or_zeros(self):
        backing = self.after_cut(overwritten_in_place, old_files, mode="mixed", seed=7)
        earlier, zeros = b"O" * 1000, b"O" * 50 + bytes(100) + b"O" * 850
        got = [read(os.path.join(backing, f"old{i}")) for i in range(8)]
        self.assertTrue(all(g in (earlier, zeros) for g in got), got)
        self.assertEqual({earlier, zeros}, set(got), "seed 7 gives both outcomes")

    def test_cut_after_a_matching_operation(self):
        fs, backing = self.mounted("after", cut_after=r"^rename \S+ /b$", occurrence=2, mode="zeros")
        m = fs.mountpoint
        for i in range(2):
            write(f"{m}/a", DATA[:10 + i])
            os.rename(f"{m}/a", f"{m}/b")
        with self.assertRaises(OSError):  # the operation after the second rename to b
            write(f"{m}/a", DATA)
        self.assertTrue(fs.cut())
        fs.stop()
        self.assertEqual(os.listdir(backing), ["b"])
        self.assertEqual(read(os.path.join(backing, "b")), bytes(11))

    def test_extended_attributes_pass_through(self):
        fs, backing = self.mounted("xattr")
        path = os.path.join(fs.mountpoint, "f")
        write(path, b"x")
        os.setxattr(path, "user.DOSATTRIB", b"0x20")
        self.assertEqual(os.getxattr(path, "user.DOSATTRIB"), b"0x20")
        self.assertIn("user.DOSATTRIB", os.listxattr(path))
        self.assertEqual(os.getxattr(os.path.join(backing, "f"), "user.DOSATTRIB"), b"0x20")
        os.removexattr(path, "user.DOSATTRIB")
        self.assertNotIn("user.DOSATTRIB", os.listxattr(os.path.join(backing, "f")))

    def test_dry_run_counts_changing_operations(self):
        fs, _ = self.mounted("count")
        m = fs.mountpoint
        write(f"{m}/a", b"data", flush=True)  # create, write, fsync
        read(f"{m}/a")  # reading changes nothing
        os.listdir(m)
        os.rename(f"{m}/a", f"{m}/b")  # rename
        os.mkdir(f"{m}/d")  # mkdir
        os.rmdir(f"{m}/d")  # rmdir
        os.unlink(f"{m}/b")  # unlink
        self.assertEqual(fs.stop(), 7)


if __name__ == "__main__":
    unittest.main(verbosity=2)
