# Cross-builds for macOS on this Linux machine with the Zig toolchain's clang
# and its macOS headers and library stubs. scripts/macos.sh installs the
# toolchain, writes the small wrapper programs named here into a folder and
# passes that folder in the environment:
#   GK_MACOS_TOOLS   folder holding cc, c++, ar and ranlib for one architecture
#   GK_MACOS_LINK    "none": nothing links (32-bit x86 macOS, which nothing
#                    on Linux can link): CMake's own checks compile only, and
#                    an executable's link step makes no file at all (no empty
#                    file in its place)
# The environment, not the cache, carries them so that CMake's own test
# projects, which read this file again, see them too.
set(CMAKE_SYSTEM_NAME Darwin)
set(GK_MACOS_TOOLS "$ENV{GK_MACOS_TOOLS}")
if(NOT GK_MACOS_TOOLS)
  message(FATAL_ERROR "GK_MACOS_TOOLS is not set: run scripts/macos.sh")
endif()
set(CMAKE_C_COMPILER "${GK_MACOS_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${GK_MACOS_TOOLS}/c++")
set(CMAKE_AR "${GK_MACOS_TOOLS}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${GK_MACOS_TOOLS}/ranlib" CACHE FILEPATH "")
# No SDK folder: the compiler brings its own headers and stubs.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# Libraries and packages only from the prefixes given (GoogleTest built for
# macOS), never the host's Linux ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if("$ENV{GK_MACOS_LINK}" STREQUAL "none")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_COMMAND> -E true")
  set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_COMMAND> -E true")
endif()
