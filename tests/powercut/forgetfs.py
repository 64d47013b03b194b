#!/usr/bin/python3
"""A FUSE filesystem over a backing folder that forgets, at a power cut, what was not
flushed, the way NTFS does.

NTFS journals names, renames, sizes and times, so those go to the backing folder at
once and in order. It does not journal file data: whatever was written since the last
flush of that file may come back, after a cut, as zeros or as the bytes that were there
before, at the file's full length. So each write is applied at once too, but remembered
(its range and the bytes it covered, zeros beyond the old end) until the file is
fsync'ed; FlushFileBuffers under Wine is fsync(2). FUSE's flush is close(), not a
flush to disk, and is ignored. What is remembered is keyed by the backing inode, held
open by a duplicate descriptor, so that it follows renames and hard links and the
inode number cannot be reused meanwhile.

Every operation that changes something is counted. With --cut-at K the K-th is not
done. With --cut-after REGEX the one after the first whose description (as --trace
writes it) matches is not done (--occurrence N: after the N-th match): that pins a cut
to a moment, say right after a file took its final name, whatever threads did before.
A mkdir of /.forgetfs-cut cuts at once: the harness's cut after a road that ended
first, which loses what the program left unflushed.

At the cut the filesystem puts the remembered bytes back, per file zeros or the earlier
bytes as random.Random(seed) chooses (--mode zeros is the worst case, --mode earlier
the other end), logs what it did, writes the marker file and ends at once. The kernel
then fails every later call on the mount: nothing more reaches the backing folder, and
no caller hangs in a request the daemon had read, so the harness can kill the programs
and unmount. Without a cut it only counts, and writes the count to --count when it is
unmounted.

Run as root (Debian's python3-fusepy):
  forgetfs.py BACKING MOUNTPOINT [--cut-at K | --cut-after REGEX [--occurrence N]]
              [--seed S --mode mixed|zeros|earlier --marker PATH]
              [--log PATH] [--count PATH] [--trace PATH]
"""

import argparse
import errno
import os
import random
import re
import sys
import threading

try:
    from fuse import FUSE, FuseOSError, Operations
except ImportError:  # Debian names the module after the package
    from fusepy import FUSE, FuseOSError, Operations


class Unflushed:
    """The writes to one inode since its last fsync: (offset, length, old bytes)."""

    def __init__(self, fd, first_op):
        self.fd, self.first_op, self.ranges = fd, first_op, []

    def clip(self, size):
        self.ranges = [(off, min(n, size - off), old[:size - off]) for off, n, old in self.ranges if off < size]


class ForgetFS(Operations):
    use_ns = True
    flag_nullpath_ok = 1  # calls on an open file that was unlinked come with its handle only

    def __init__(self, backing, cut_at=None, seed=0, mode="mixed", marker=None, log=None, count=None, trace=None,
                 cut_after=None, occurrence=1):
        self.root = os.path.realpath(backing)
        self.cut_at, self.seed, self.mode = cut_at, seed, mode
        self.cut_after, self.matches_left = (re.compile(cut_after), occurrence) if cut_after else (None, 0)
        self.marker, self.log, self.count_file = marker, log, count
        self.trace = open(trace, "w", buffering=1) if trace else None
        self.mutex = threading.Lock()
        self.ops = 0
        self.unflushed = {}  # (st_dev, st_ino) -> Unflushed

    def full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    # --- the count and the cut

    def mutate(self, what):
        """Counts one changing operation; at the cut it never returns."""
        self.ops += 1
        if self.trace:
            self.trace.write(f"{self.ops} {what}\n")
        if self.cut_at is not None and self.ops >= self.cut_at:
            self.cut(f"at operation {self.ops} ({what})")
        if self.cut_after and self.cut_after.search(what):
            self.matches_left -= 1
            if self.matches_left == 0:
                self.cut_at = self.ops + 1

    def cut(self, what):
        rng = random.Random(self.seed)
        lines = [f"cut {what}, seed {self.seed}, mode {self.mode}"]
        for u in sorted(self.unflushed.values(), key=lambda u: u.first_op):
            st = os.fstat(u.fd)
            how = self.mode if self.mode != "mixed" else rng.choice(("zeros", "earlier"))
            if st.st_nlink == 0 or not u.ranges:
                continue
            for off, n, old in reversed(u.ranges):  # newest first, so the oldest bytes win
                os.pwrite(u.fd, bytes(n) if how == "zeros" else old + bytes(n - len(old)), off)
            lost = sum(n for _, n, _ in u.ranges)
            lines.append(f"  {os.readlink(f'/proc/self/fd/{u.fd}')}: {how}, {len(u.ranges)} ranges, {lost} bytes")
        if self.log:
            with open(self.log, "a") as f:
                f.write("\n".join(lines) + "\n")
        print("\n".join(lines), file=sys.stderr, flush=True)
        if self.marker:
            with open(self.marker, "w") as f:
                f.write(f"{self.ops} {self.seed}\n")
        os._exit(0)  # the kernel now fails every call on the mount

    def remember(self, fh, offset, length):
        st = os.fstat(fh)
        key = (st.st_dev, st.st_ino)
        u = self.unflushed.get(key)
        if u is None:
            u = self.unflushed[key] = Unflushed(os.dup(fh), self.ops)
        u.ranges.append((offset, length, os.pread(fh, length, offset) if offset < st.st_size else b""))

    def forget(self, fh):
        st = os.fstat(fh)
        u = self.unflushed.pop((st.st_dev, st.st_ino), None)
        if u:
            os.close(u.fd)

    def truncated(self, st, size):
        # The new size is journaled: nothing beyond it may come back, and bytes a later
        # extension adds are zeros, not what was there before the truncate.
        u = self.unflushed.get((st.st_dev, st.st_ino))
        if u:
            u.clip(size)

    # --- changes: counted, applied at once, in order

    def create(self, path, mode, fi=None):
        with self.mutex:
            self.mutate("create " + path)
            return os.open(self.full(path), os.O_RDWR | os.O_CREAT, mode)

    def mknod(self, path, mode, dev):
        with self.mutex:
            self.mutate("mknod " + path)
            os.mknod(self.full(path), mode, dev)

    def mkdir(self, path, mode):
        with self.mutex:
            if path == "/.forgetfs-cut" and self.marker:
                self.cut(f"after the end ({self.ops} operations)")
            self.mutate("mkdir " + path)
            os.mkdir(self.full(path), mode)

    def write(self, path, data, offset, fh):
        with self.mutex:
            self.mutate(f"write {path} {len(data)}@{offset}")
            self.remember(fh, offset, len(data))
            return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        with self.mutex:
            self.mutate(f"truncate {path} {length}")
            if fh is not None:
                os.ftruncate(fh, length)
                self.truncated(os.fstat(fh), length)
            else:
                os.truncate(self.full(path), length)
                self.truncated(os.lstat(self.full(path)), length)

    def rename(self, old, new):
        with self.mutex:
            self.mutate(f"rename {old} {new}")
            os.rename(self.full(old), self.full(new))

    def unlink(self, path):
        with self.mutex:
            self.mutate("unlink " + path)
            os.unlink(self.full(path))

    def rmdir(self, path):
        with self.mutex:
            self.mutate("rmdir " + path)
            os.rmdir(self.full(path))

    def link(self, target, source):
        with self.mutex:
            self.mutate(f"link {source} {target}")
            os.link(self.full(source), self.full(target))

    def symlink(self, target, source):
        with self.mutex:
            self.mutate(f"symlink {target} -> {source}")
            os.symlink(source, self.full(target))

    def fsync(self, path, datasync, fh):
        with self.mutex:
            self.mutate(f"fsync {path}")
            self.forget(fh)

    def fsyncdir(self, path, datasync, fh):
        with self.mutex:
            self.mutate(f"fsyncdir {path}")  # names are journaled already

    def setxattr(self, path, name, value, options, position=0):
        with self.mutex:
            self.mutate(f"setxattr {path} {name}")
            os.setxattr(self.full(path), name, value, options, follow_symlinks=False)

    def removexattr(self, path, name):
        with self.mutex:
            self.mutate(f"removexattr {path} {name}")
            os.removexattr(self.full(path), name, follow_symlinks=False)

    def utimens(self, path, times=None):
        with self.mutex:
            self.mutate("utimens " + path)
            if times:
                os.utime(self.full(path), ns=times, follow_symlinks=False)
            else:
                os.utime(self.full(path), follow_symlinks=False)

    def chmod(self, path, mode):
        with self.mutex:
            self.mutate("chmod " + path)
            os.chmod(self.full(path), mode)

    def chown(self, path, uid, gid):
        with self.mutex:
            self.mutate("chown " + path)
            os.chown(self.full(path), uid, gid, follow_symlinks=False)

    # --- reading: straight through

    def open(self, path, flags):
        if flags & os.O_TRUNC:
            with self.mutex:
                self.mutate("open-truncate " + path)
                st = os.lstat(self.full(path))
                self.truncated(st, 0)
        # Read and write always, so that the bytes a write covers can be read first; the
        # kernel computes append offsets itself.
        if flags & os.O_ACCMODE != os.O_RDONLY:
            flags = (flags & ~os.O_ACCMODE) | os.O_RDWR
        return os.open(self.full(path), flags & ~(os.O_APPEND | os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self.full(path))
        out = {k: getattr(st, k) for k in ("st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid",
                                           "st_size", "st_blocks")}
        out.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return out

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.full(path))

    def readlink(self, path):
        return os.readlink(self.full(path))

    def access(self, path, amode):
        if not os.access(self.full(path), amode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def statfs(self, path):
        sv = os.statvfs(self.full(path))
        return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                                            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def getxattr(self, path, name, position=0):
        return os.getxattr(self.full(path), name, follow_symlinks=False)

    def listxattr(self, path):
        return os.listxattr(self.full(path), follow_symlinks=False)

    def destroy(self, path):
        if self.count_file:
            with open(self.count_file, "w") as f:
                f.write(f"{self.ops}\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("backing")
    p.add_argument("mountpoint")
    p.add_argument("--cut-at", type=int)
    p.add_argument("--cut-after", metavar="REGEX")
    p.add_argument("--occurrence", type=int, default=1)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--mode", choices=("mixed", "zeros", "earlier"), default="mixed")
    p.add_argument("--marker")
    p.add_argument("--log")
    p.add_argument("--count")
    p.add_argument("--trace", help="writes each changing operation, numbered, as it happens")
    a = p.parse_args()
    fs = ForgetFS(a.backing, a.cut_at, a.seed, a.mode, a.marker, a.log, a.count, a.trace, a.cut_after, a.occurrence)
    # use_ino: Wine tells files apart by inode; hard_remove: an unlinked open file must not
    # linger as .fuse_hidden* (a folder holding one cannot be removed).
    FUSE(fs, a.mountpoint, foreground=True, allow_other=True, use_ino=True, hard_remove=True, big_writes=True,
         max_write=1 << 17, fsname="forgetfs", subtype="forgetfs")


if __name__ == "__main__":
    main()
