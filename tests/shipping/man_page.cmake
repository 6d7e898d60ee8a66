# Fails when a manual page leaves out an option its program's help lists, or does not render
# cleanly: rendered as lintian renders it, groff must warn of nothing (man --warnings), and
# lexgrog must read the NAME section that whatis and apropos use. Without man-db the rendering
# is skipped, and the test says so.
#   cmake -DPAGE=<page> [-DPROGRAM=<path> "-DHELP=--help|make --help"] [-DSOURCE=ON]
#         -P man_page.cmake
# HELP holds the calls of PROGRAM that print help, separated by "|". SOURCE checks a page as it
# is kept in man/, which must read as a page too: no placeholder of the build is left in it.
cmake_minimum_required(VERSION 3.25)

function(check_every_option_documented)
  file(READ ${PAGE} page_text)
  string(REPLACE "|" ";" calls "${HELP}")
  set(missing "")
  foreach(call ${calls})
    separate_arguments(arguments UNIX_COMMAND "${call}")
    execute_process(COMMAND ${PROGRAM} ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE help)
    if(NOT status EQUAL 0 OR help STREQUAL "")
      message(FATAL_ERROR "${PROGRAM} ${call}: status ${status}, no help printed")
    endif()
    string(REGEX MATCHALL "--[a-z][a-z-]*" options "${help}")
    foreach(option ${options})
      string(REPLACE "-" "\\-" written "${option}")  # a minus sign in troff
      string(FIND "${page_text}" "${written}" at)
      if(at EQUAL -1)
        list(APPEND missing "${option} (from '${call}')")
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    message(FATAL_ERROR "${PAGE} does not document: ${missing}")
  endif()
endfunction()

function(check_renders_cleanly)
  find_program(MAN man)
  find_program(LEXGROG lexgrog)
  if(NOT MAN OR NOT LEXGROG)
    message("SKIP: man-db is not installed (apt-get install man-db), so ${PAGE} was not rendered")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANROFFSEQ= MANWIDTH=80
                          ${MAN} --warnings -E UTF-8 -l -Tutf8 -Z ${PAGE}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man --warnings ${PAGE}: status ${status}\n${warnings}")
  endif()
  execute_process(COMMAND ${LEXGROG} ${PAGE} RESULT_VARIABLE status OUTPUT_VARIABLE name
                  ERROR_VARIABLE name)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "lexgrog finds no NAME section in ${PAGE}: ${name}")
  endif()
  message(STATUS "${name}")
endfunction()

if(SOURCE)
  file(READ ${PAGE} page_text)
  string(REGEX MATCH "@[A-Za-z_]+@" placeholder "${page_text}")
  if(placeholder)
    message(FATAL_ERROR "${PAGE} shows the build's placeholder ${placeholder} when read")
  endif()
endif()
if(PROGRAM)
  check_every_option_documented()
endif()
check_renders_cleanly()
