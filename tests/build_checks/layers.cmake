# Fails when an include points up a layer or out of it. The system's layers are
# app -> device -> bus -> platform, with res and image beside them; Qt belongs to platform/ui
# and POSIX to platform/ alone, and no shipped source includes a testing library, a test, the
# simulator or a tool. The project's root is a public include directory, so a project header
# compiles in either form: "device/x.h" and <device/x.h> are held to the same table.
#   cmake -DSOURCE_DIR=<project root> -P layers.cmake
cmake_minimum_required(VERSION 3.25)

# What each folder may include from the project, as path prefixes.
set(allowed_app       "app/;device/;bus/;image/;res/;platform/ui/afxwin.h;platform/ui/afx_string.h;platform/ui/win_user.h;platform/win32/")
set(allowed_device    "device/;bus/;image/;platform/ui/win_user.h;platform/win32/")
set(allowed_bus       "bus/;platform/win32/")
set(allowed_image     "image/;platform/win32/")
set(allowed_res       "res/;platform/ui/resources.h;platform/win32/win_types.h")
# The platform: the Win32-style stand-in (win32, ui) sits below its device backends (socket,
# firewire) and the recorder, which know nothing of each other; only the shipped registration
# knows them all, and only the program's entry (platform/ui/app_main.cpp) includes it.
# fu_version.h is the build's version number (project(VERSION)), below every layer.
# The command-line updater sits on top of the system's layers, beside the window (it shares the
# device layer's pieces, never the window's), and like the window's entry it registers the
# shipped backends. No Qt and no POSIX of its own.
set(allowed_tools/fw_update
    "tools/fw_update/;device/;bus/;image/;res/resource.h;platform/ui/afx_string.h;platform/ui/win_user.h;platform/win32/;platform/shipped/shipped_backends.h;fu_version.h")
set(allowed_platform/win32    "platform/win32/")
set(allowed_platform/socket   "platform/socket/;platform/win32/")
set(allowed_platform/firewire "platform/firewire/;platform/win32/")
set(allowed_platform/recorder "platform/recorder/;platform/win32/;fu_version.h")
set(allowed_platform/shipped
    "platform/shipped/;platform/socket/;platform/firewire/;platform/recorder/;platform/win32/")
set(allowed_platform/ui
    "platform/ui/;platform/win32/;platform/shipped/shipped_backends.h;fu_version.h")

# System headers that only the platform may use (and the simulator, outside the system).
set(posix_headers "unistd.h;fcntl.h;dirent.h;poll.h;pthread.h;dlfcn.h;termios.h")
set(posix_prefixes "sys/;linux/;netinet/;arpa/")

# The project's top-level folders: an angle-bracket include whose first component is one of
# them names a project header; any other (<vector>, <gtest/gtest.h>, <linux/...>) is the
# system's or a library's.
set(project_folders "app;res;image;bus;device;platform;sim;tools;tests;bench")

set(failures "")

# Appends a failure when a project header `written` (as the include writes it) lies outside
# what the folder may include, or is part of a testing library.
function(check_project_include source folder target written)
  set(ok FALSE)
  foreach(prefix ${allowed_${folder}})
    string(FIND "${target}" "${prefix}" at)
    if(at EQUAL 0)
      set(ok TRUE)
    endif()
  endforeach()
  if(target MATCHES "/testing/")
    set(ok FALSE)
  endif()
  if(NOT ok)
    list(APPEND failures "${source}: includes ${written}, outside what ${folder}/ may use")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

function(check_folder folder)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/testing/")
  foreach(source ${sources})
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(target ${CMAKE_MATCH_1})
        check_project_include(${source} ${folder} "${target}" "\"${target}\"")
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(target ${CMAKE_MATCH_1})
        string(REGEX REPLACE "/.*" "" first "${target}")
        if(target MATCHES "/" AND first IN_LIST project_folders)
          check_project_include(${source} ${folder} "${target}" "<${target}>")
          continue()
        endif()
        if(target MATCHES "^Q" AND NOT folder STREQUAL "platform/ui")
          list(APPEND failures "${source}: includes <${target}>, but Qt belongs to platform/ui")
        endif()
        if(NOT folder MATCHES "^platform/")
          set(posix FALSE)
          if(target IN_LIST posix_headers)
            set(posix TRUE)
          endif()
          foreach(prefix ${posix_prefixes})
            string(FIND "${target}" "${prefix}" at)
            if(at EQUAL 0)
              set(posix TRUE)
            endif()
          endforeach()
          if(posix)
            list(APPEND failures "${source}: includes <${target}>, but POSIX belongs to platform/")
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(folder app device bus image res platform/win32 platform/socket platform/firewire
               platform/recorder platform/shipped platform/ui tools/fw_update)
  check_folder(${folder})
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that break the layers:\n  ${text}")
endif()
message(STATUS "Every include points down its layer")
