// The program is of the window subsystem, so a player who starts it from cmd.exe or
// PowerShell gets no standard streams. Output that would be lost goes to the console
// of the program that started it instead; redirected streams stay exactly as they are.
#pragma once

namespace tarnok::win {

// Attaches to the parent's console for each standard stream that is neither a file nor
// a pipe (nor a device such as NUL). Call once, before anything is written.
void useParentConsole();

// Writes out what is still on its way to the console; call before the process ends.
void releaseConsole();

}  // namespace tarnok::win
