# Signs a Windows executable with Authenticode through osslsigncode, in place and whole:
# the signed file is written beside it and renamed over it, so an interrupted build never
# leaves a half-signed executable. Run with cmake -P:
#   -DEXE=file -DCERT=cert.pem -DKEY=key.pem [-DTIMESTAMP_URL=url] [-DOSSLSIGNCODE=path]
foreach(v EXE CERT KEY)
  if(NOT ${v})
    message(FATAL_ERROR "sign-exe: ${v} is not set")
  endif()
endforeach()
if(NOT OSSLSIGNCODE)
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
endif()
set(tmp "${EXE}.signing")
file(REMOVE "${tmp}")
set(ts)
if(TIMESTAMP_URL)
  set(ts -ts "${TIMESTAMP_URL}")
endif()
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign -certs "${CERT}" -key "${KEY}" -h sha256 ${ts} -in "${EXE}" -out "${tmp}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE "${tmp}")
  message(FATAL_ERROR "sign-exe: osslsigncode could not sign ${EXE} (${rc}):\n${out}")
endif()
file(RENAME "${tmp}" "${EXE}")
