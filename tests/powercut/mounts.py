"""Mounting forgetfs and binding folders out of it, for the power-cut tests; every mount
made here is undone on every way out (the caller's finally, atexit, SIGTERM), and the
ones a killed run left behind are undone by the next run's sweep."""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FORGETFS = os.path.join(HERE, "forgetfs.py")
# python3-fusepy is a Debian package: it lives beside Debian's interpreter, which may
# not be the python3 first on PATH.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

_live = []  # mount points, newest last
_daemons = []  # forgetfs processes still running


def can_mount():
    """Why FUSE cannot be used here, or "" when it can."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    return ""


def umount(path):
    """Unmounts path; lazily when something still holds it (a dead Wine process's folder)."""
    if subprocess.run(["umount", path], capture_output=True).returncode != 0 and os.path.ismount(path):
        subprocess.run(["umount", "-l", path], capture_output=True)
    if path in _live:
        _live.remove(path)


def bind(src, dst):
    os.makedirs(dst, exist_ok=True)
    subprocess.run(["mount", "--bind", src, dst], check=True, capture_output=True)
    _live.append(dst)


def sweep(under):
    """Unmounts whatever is still mounted beneath a folder (a run that was killed)."""
    under = os.path.realpath(under) + "/"
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    for p in sorted((p for p in points if p.startswith(under)), key=len, reverse=True):
        subprocess.run(["umount", "-l", p], capture_output=True)


class ForgetFS:
    """A running forgetfs: backing folder, mount point, and the files it reports through."""

    def __init__(self, backing, mountpoint, work, cut_at=None, seed=0, mode="mixed", cut_after=None, occurrence=1):
        self.mountpoint, self.work = mountpoint, work
        self.marker = os.path.join(work, "cut-marker")
        self.count_file = os.path.join(work, "count")
        self.log = os.path.join(work, "forgetfs.log")
        self.trace = os.path.join(work, "trace")
        for f in (self.marker, self.count_file, self.trace, self.log):
            if os.path.exists(f):
                os.remove(f)
        if not os.path.ismount(mountpoint):
            # A program that outlived an interrupted run may have written into the bare
            # folder: it is ours and never the backing folder.
            shutil.rmtree(mountpoint, ignore_errors=True)
        os.makedirs(mountpoint, exist_ok=True)
        args = [PYTHON, FORGETFS, backing, mountpoint, "--log", self.log, "--count", self.count_file]
        if cut_at is None and cut_after is None:
            args += ["--trace", self.trace]
        else:
            args += ["--seed", str(seed), "--mode", mode, "--marker", self.marker]
            args += ["--cut-at", str(cut_at)] if cut_at is not None else \
                ["--cut-after", cut_after, "--occurrence", str(occurrence)]
        with open(os.path.join(work, "forgetfs.out"), "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        _daemons.append(self.proc)
        _live.append(mountpoint)
        deadline = time.monotonic() + 60
        while not os.path.ismount(mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("forgetfs did not mount: " + open(os.path.join(work, "forgetfs.out")).read())
            time.sleep(0.05)

    def cut(self):
        return os.path.exists(self.marker)

    def cut_now(self):
        """Cuts a mount that was set to cut later, now."""
        try:
            os.mkdir(os.path.join(self.mountpoint, ".forgetfs-cut"))
        except OSError:
            pass
        return self.cut()

    def stop(self):
        """Unmounts and waits for the daemon; returns the count of changing operations
        (None when it was cut or ended otherwise)."""
        umount(self.mountpoint)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.proc in _daemons:
            _daemons.remove(self.proc)
        if os.path.exists(self.count_file):
            with open(self.count_file) as f:
                return int(f.read())
        return None


def _undo_all():
    for p in reversed(list(_live)):
        umount(p)
    for d in _daemons:
        d.kill()
        d.wait()


atexit.register(_undo_all)


def _stop(*_):
    # As an interrupt, which unittest does not take for a test's own error: the run ends,
    # each open mount's finally and then atexit undo what is mounted.
    raise KeyboardInterrupt("SIGTERM")


# scripts/test ends its tests' process group with SIGTERM.
if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
    signal.signal(signal.SIGTERM, _stop)
