# Fails when the installed AppStream metainfo is invalid or does not match what is installed
# beside it (the desktop entry it launches, the icon). Installs the build into a scratch prefix
# and runs appstreamcli validate-tree there, pedantic, without the network. Without appstreamcli
# the check is skipped, and the test says so.
#   cmake -DBINARY_DIR=<build dir> -DPREFIX=<scratch dir> -P installed_metainfo.cmake
cmake_minimum_required(VERSION 3.25)

find_program(APPSTREAMCLI appstreamcli)
if(NOT APPSTREAMCLI)
  message("SKIP: appstreamcli is not installed (apt-get install appstream)")
  return()
endif()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX}/usr
                RESULT_VARIABLE installed OUTPUT_QUIET)
file(GLOB metainfo ${PREFIX}/usr/share/metainfo/*.metainfo.xml)
if(NOT installed EQUAL 0 OR NOT metainfo)
  message(FATAL_ERROR "cmake --install put no metainfo in ${PREFIX}/usr/share/metainfo")
endif()

execute_process(COMMAND ${APPSTREAMCLI} validate-tree --no-net --pedantic --no-color ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
file(REMOVE_RECURSE ${PREFIX})
# Pedantic remarks pass validation; they are reported all the same, and fail the check too.
if(NOT status EQUAL 0 OR report MATCHES "(^|\n) *[EWIP]: ")
  message(FATAL_ERROR "appstreamcli validate-tree:\n${report}")
endif()
message(STATUS "${report}")
