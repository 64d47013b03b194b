#!/usr/bin/env python3
"""TarnokUpdater.exe is copied alone to Program Files: it may import only DLLs that ship
with Windows (no MinGW runtime, libstdc++, winpthread or library DLLs beside it)."""
import re
import subprocess
import sys

SYSTEM = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comctl32.dll", "comdlg32.dll", "shlwapi.dll", "winhttp.dll", "crypt32.dll",
    "ws2_32.dll", "msvcrt.dll", "ntdll.dll", "bcrypt.dll", "uuid.dll", "windowscodecs.dll",
    "winspool.drv", "userenv.dll", "version.dll", "secur32.dll", "iphlpapi.dll",
}

exe, objdump = sys.argv[1], sys.argv[2]
out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
dlls = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", out)})
foreign = [d for d in dlls if d not in SYSTEM and not d.startswith("api-ms-win-")]
print("imports:", ", ".join(dlls))
if not dlls:
    sys.exit("no import table found")
if foreign:
    sys.exit("imports DLLs that do not ship with Windows: " + ", ".join(foreign))
subsystem = re.search(r"Subsystem\s+(\S+)", out)
if not subsystem or subsystem.group(1) != "00000002":
    sys.exit("not a window-subsystem program: " + (subsystem.group(1) if subsystem else "?"))
