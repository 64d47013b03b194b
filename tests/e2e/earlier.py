"""The updater as it was before this release format's latest extension, for tests that
prove an earlier updater still installs newer releases.

TARNOK_EARLIER_EXE (set by CTest) names it; without it scripts/build-earlier builds it
(once; later calls reuse the build)."""

import os
import subprocess

SRC = os.environ.get("TARNOK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def earlier_exe():
    exe = os.environ.get("TARNOK_EARLIER_EXE", "")
    if exe and os.path.exists(exe):
        return exe
    out = subprocess.run([os.path.join(SRC, "scripts", "build-earlier")], check=True, capture_output=True,
                         text=True).stdout
    return out.strip().splitlines()[-1]
