#!/usr/bin/env python3
"""TarnokUpdater.exe is copied alone to Program Files and runs elevated from folders the
user can write. Its import table may name only KnownDLLs: Windows takes those from the
system folder, and any other DLL it would look for beside the program first. Everything
else is loaded at run time from the system folder (delay-loaded)."""
import re
import subprocess
import sys

KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "gdi32.dll", "gdiplus.dll",
    "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll",
    "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}

exe, objdump = sys.argv[1], sys.argv[2]
out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
dlls = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", out)})
print("imports:", ", ".join(dlls))
if not dlls:
    sys.exit("no import table found")
foreign = [d for d in dlls if d not in KNOWN_DLLS]
if foreign:
    sys.exit("imports DLLs that Windows would look for beside the program: " + ", ".join(foreign))
subsystem = re.search(r"Subsystem\s+(\S+)", out)
if not subsystem or subsystem.group(1) != "00000002":
    sys.exit("not a window-subsystem program: " + (subsystem.group(1) if subsystem else "?"))
