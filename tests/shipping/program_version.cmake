# Fails unless `PROGRAM --version` ends with status 0 and prints exactly "NAME VERSION".
#   cmake -DPROGRAM=<path> -DVERSION=<project version> -P program_version.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(name ${PROGRAM} NAME)
execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT output STREQUAL "${name} ${VERSION}\n")
  message(FATAL_ERROR "${name} --version: status ${status}, printed \"${output}\" ${errors}"
                      "(expected \"${name} ${VERSION}\")")
endif()
message(STATUS "${name} --version: ${output}")
