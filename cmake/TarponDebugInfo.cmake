# Installs the debug information of a built ELF file as
# <prefix>/lib/debug/.build-id/NN/REST.debug, where gdb and debuginfod look
# for it by build ID; run by install(SCRIPT) with FILE set.  The packages
# ship the files stripped (CPACK_STRIP_FILES) and these in tarpon-dbg.
execute_process(COMMAND readelf -n "${FILE}" OUTPUT_VARIABLE _notes RESULT_VARIABLE _rc)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" _match "${_notes}")
if(_rc OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "${FILE} has no build ID")
endif()
string(SUBSTRING "${CMAKE_MATCH_1}" 0 2 _head)
string(SUBSTRING "${CMAKE_MATCH_1}" 2 -1 _rest)
set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${_head}")
file(MAKE_DIRECTORY "${_dir}")
execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections "${FILE}" "${_dir}/${_rest}.debug"
  RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "objcopy --only-keep-debug ${FILE} failed")
endif()
file(CHMOD "${_dir}/${_rest}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
