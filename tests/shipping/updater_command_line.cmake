# Fails unless the updater answers --help and --version without a display, refuses any other
# argument with one usage line and status 2, and ends with one line and status 1, not Qt's abort,
# when there is no display or the one named cannot be reached.
#   cmake -DPROGRAM=<path to ieee1394-fw-updater> -DVERSION=<project version> -P updater_command_line.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# run(<name> <status> <stdout regex> <stderr regex> ENV <env args...> ARGS <arguments...>)
# Every case runs with no display unless its ENV names one.
function(run name status out_regex err_regex)
  cmake_parse_arguments(R "" "" "ENV;ARGS" ${ARGN})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
            --unset=QT_QPA_PLATFORM --unset=IEEE1394_BUS_DIR ${R_ENV} ${PROGRAM} ${R_ARGS}
    RESULT_VARIABLE got_status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT got_status STREQUAL "${status}" OR NOT out MATCHES "${out_regex}"
     OR NOT err MATCHES "${err_regex}")
    set(failures "${failures}\n${name}: status ${got_status} (expected ${status})\n"
                 "  stdout: [${out}]\n  stderr: [${err}]" PARENT_SCOPE)
  endif()
endfunction()

set(usage "^ieee1394-fw-updater: unexpected argument \"[^\"]*\"; usage: ieee1394-fw-updater \\[--help \\| --version\\]\n$")
set(no_window "^ieee1394-fw-updater: cannot open the window: [^\n]*\n$")

run("--help" 0 "^Usage: ieee1394-fw-updater \\[--help \\| --version\\]\n.*--version" "^$" ARGS --help)
run("--version" 0 "^ieee1394-fw-updater ${VERSION}\n$" "^$" ARGS --version)
run("an unknown option" 2 "^$" "${usage}" ARGS --verbose)
run("a file name" 2 "^$" "${usage}" ARGS IEEE1394_Firmware.bin)
run("--help and more" 2 "^$" "${usage}" ARGS --help extra)
run("no display" 1 "^$" "${no_window}")
run("a display nobody serves" 1 "^$" "${no_window}" ENV DISPLAY=:1023)

if(failures)
  message(FATAL_ERROR "ieee1394-fw-updater's command line:${failures}")
endif()
message(STATUS "ieee1394-fw-updater: --help, --version, refused arguments and no display")
