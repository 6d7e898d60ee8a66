# Fails when the installed updater carries code of a testing library. Installs the build into
# a scratch prefix and looks for the testing libraries' names among the program's symbols.
#   cmake -DBINARY_DIR=<build dir> -DPREFIX=<scratch dir> -DNM=<nm> -P shipped_binary.cmake
cmake_minimum_required(VERSION 3.25)

# Namespaces and classes that exist only in platform/*/testing.
set(test_only_names
  "platform::testing::"
  "platform::ui::testing::"
  "FakeDriver"
  "FakeFirewireKernel"
  "ScriptedFirewireBus"
  "SimulatedFirewireBus"
  "ManualClock"
  "TestKernelSeams"
  "TestWindowSeams")

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE installed OUTPUT_QUIET)
set(program ${PREFIX}/bin/ieee1394-fw-updater)
if(NOT installed EQUAL 0 OR NOT EXISTS ${program})
  message(FATAL_ERROR "cmake --install did not put ieee1394-fw-updater in ${PREFIX}/bin")
endif()

execute_process(COMMAND ${NM} -C ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE listed)
if(NOT listed EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "${NM} could not list the symbols of ${program}")
endif()

set(found "")
foreach(name ${test_only_names})
  string(FIND "${symbols}" "${name}" at)
  if(NOT at EQUAL -1)
    list(APPEND found "${name}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(found)
  message(FATAL_ERROR "The installed updater carries test-only code: ${found}")
endif()
message(STATUS "The installed updater carries no testing library's code")
