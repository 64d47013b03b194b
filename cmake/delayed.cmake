# The program runs elevated from folders the user can write (Downloads, %TEMP%). Windows
# looks for a DLL that is not a KnownDLL beside the program first, and a system DLL that
# the program imports may import such a DLL in turn, all before wmain. So the import table
# keeps only what the C runtime and the first lines of wmain need (kernel32, msvcrt,
# ntdll); every other system DLL is delay-loaded: on first use, through
# the hook in src/win/dll_search.cpp, from the system folder only, which also holds for
# the DLLs it imports. Each delay-load library is made from MinGW's import library for
# the same DLL, so it offers exactly the functions the ordinary one does. (The load
# configuration's DependentLoadFlags could say "system folder" for imported DLLs too, but
# GNU ld 2.40 leaves that directory empty even when _load_config_used is defined.)
find_program(MINGW_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
find_program(MINGW_NM x86_64-w64-mingw32-nm REQUIRED)

function(tarnok_delayed_dll name)
  find_library(import_${name} NAMES lib${name}.a REQUIRED)
  execute_process(COMMAND ${MINGW_NM} -g ${import_${name}} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Only what the library defines: some also hold static helpers that call into kernel32.
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imps "${symbols}")
  list(REMOVE_DUPLICATES imps)
  list(TRANSFORM imps REPLACE "^ I __imp_" "")
  list(JOIN imps "\n" exports)
  set(def ${CMAKE_BINARY_DIR}/delayed/${name}.def)
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY \"${name}.dll\"\nEXPORTS\n${exports}\n")
  set(lib ${CMAKE_BINARY_DIR}/delayed/lib${name}_delayed.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${MINGW_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
    DEPENDS ${def}
    VERBATIM)
  add_custom_target(tarnok_delayed_${name}_lib DEPENDS ${lib})
  add_library(tarnok_delayed_${name} INTERFACE)
  target_link_libraries(tarnok_delayed_${name} INTERFACE ${lib})
  add_dependencies(tarnok_delayed_${name} tarnok_delayed_${name}_lib)
endfunction()

foreach(dll advapi32 ws2_32 user32 gdi32 shell32 ole32 oleaut32 comctl32 winhttp bcrypt crypt32)
  tarnok_delayed_dll(${dll})
endforeach()
