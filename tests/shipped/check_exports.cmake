# Checks the shared library's dynamic symbol table: the defined symbols are exactly the seven
# functions the application calls by name, and IOKitExtCharsResultFree is in the library but
# not among them.
#   cmake -DLIBRARY=<path> -DNM=<nm> -P check_exports.cmake
set(expected
  IOKitExtEnumDeviceBegin
  IOKitExtEnumDeviceCleanup
  IOKitExtEnumDeviceGetNext
  IOKitExtEnumGetInfo
  IOKitExtEnumItemRelease
  IOKitExtSend
  IOKitExtSendAndRead
)

function(defined_symbols out)
  execute_process(COMMAND ${NM} ${ARGN} --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(symbols)
  foreach(line IN LISTS lines)
    # "<address> <type> <name>[@version]"; absolute version-node entries have a type of A.
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
      list(APPEND symbols "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

defined_symbols(dynamic -D)
set(names)
set(not_functions)
foreach(entry IN LISTS dynamic)
  string(REGEX REPLACE "^. " "" name "${entry}")
  list(APPEND names ${name})
  if(NOT entry MATCHES "^T ")
    list(APPEND not_functions "${entry}")
  endif()
endforeach()
list(SORT names)
set(sorted_expected ${expected})
list(SORT sorted_expected)
if(NOT names STREQUAL sorted_expected)
  list(JOIN names "\n  " got)
  list(JOIN sorted_expected "\n  " want)
  message(FATAL_ERROR "exported symbols differ\nexported:\n  ${got}\nexpected:\n  ${want}")
endif()
if(not_functions)
  message(FATAL_ERROR "exported but not global functions: ${not_functions}")
endif()

defined_symbols(all)
set(found_free FALSE)
foreach(entry IN LISTS all)
  if(entry MATCHES "^t IOKitExtCharsResultFree$")
    set(found_free TRUE)
  endif()
endforeach()
if(NOT found_free)
  message(FATAL_ERROR "IOKitExtCharsResultFree is not a local function of ${LIBRARY}")
endif()
message(STATUS "exports of ${LIBRARY}: the seven functions")
