# What Brenvo installs, and where. Included once, from the top-level CMakeLists.

# The udev rule: installed as it is, and compiled into the library (src/usbapi/access/UdevRule.h)
# so that programs can name or print it.
set(BRENVO_UDEV_RULE ${PROJECT_SOURCE_DIR}/resources/60-brenvo.rules)

# udev's and systemd's own directories, as their pkg-config files name them
# (Debian 12: /lib/udev, /lib/systemd/system). Used for prefix /usr only.
pkg_get_variable(brenvo_udevdir udev udevdir)
if(NOT brenvo_udevdir)
  set(brenvo_udevdir /lib/udev)
  message(STATUS "udev.pc not found (package udev): the udev rule goes to ${brenvo_udevdir}/rules.d for prefix /usr")
endif()
pkg_get_variable(brenvo_unitdir systemd systemdsystemunitdir)
if(NOT brenvo_unitdir)
  set(brenvo_unitdir /lib/systemd/system)
  message(STATUS "systemd.pc not found (package systemd): the unit goes to ${brenvo_unitdir} for prefix /usr")
endif()
set(BRENVO_UDEVDIR ${brenvo_udevdir} CACHE PATH "udev's directory, for installs into /usr")
set(BRENVO_SYSTEMD_UNITDIR ${brenvo_unitdir} CACHE PATH "systemd's system unit directory, for installs into /usr")

# The parts loaded on first use (src/common/PartLoader.h), in a folder of
# Brenvo's own under the library directory (the package:
# /usr/lib/<triplet>/brenvo). Each program, and the Python module, finds them
# relative to itself: from BINDIR, and from the Python package's folder, four
# levels below the prefix under every prefix (lib/python3/dist-packages/brenvo
# for /usr, lib/python3.X/{dist,site}-packages/brenvo otherwise: src/python).
set(BRENVO_PART_DIR ${CMAKE_INSTALL_LIBDIR}/brenvo)
file(RELATIVE_PATH BRENVO_PART_FROM_PROGRAMS /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${BRENVO_PART_DIR})
file(RELATIVE_PATH BRENVO_PART_FROM_PYTHON /prefix/lib/python3/dist-packages/brenvo /prefix/${BRENVO_PART_DIR})
# The TLS part (src/usbip/TlsPart.h).
set(BRENVO_TLS_PART_DIR ${BRENVO_PART_DIR})
set(BRENVO_TLS_PART_FILE ${CMAKE_SHARED_MODULE_PREFIX}brenvo-tls${CMAKE_SHARED_MODULE_SUFFIX})
set(BRENVO_TLS_PART_FROM_PROGRAMS ${BRENVO_PART_FROM_PROGRAMS})
set(BRENVO_TLS_PART_FROM_PYTHON ${BRENVO_PART_FROM_PYTHON})
set(BRENVO_TLS_PART_INSTALLED ${CMAKE_INSTALL_PREFIX}/${BRENVO_PART_DIR}/${BRENVO_TLS_PART_FILE})
# brenvo-board's window (src/server/BoardViewPart.h), and the Debian package
# that holds it (debian/control), named when it is missing.
set(BRENVO_BOARD_VIEW_PART_FILE ${CMAKE_SHARED_MODULE_PREFIX}brenvo-board-view${CMAKE_SHARED_MODULE_SUFFIX})
set(BRENVO_BOARD_VIEW_PART_INSTALLED ${CMAKE_INSTALL_PREFIX}/${BRENVO_PART_DIR}/${BRENVO_BOARD_VIEW_PART_FILE})
set(BRENVO_BOARD_VIEW_PART_PACKAGE brenvo-board-window)

# brenvo_install_program(TARGET [WINDOW])
# Installs a program and its man page, man/TARGET.1 (which must exist), gzipped
# as Debian wants it. The package tests run every program so registered: those
# marked WINDOW offscreen for a moment, the others with --help.
function(brenvo_install_program target)
  cmake_parse_arguments(arg "WINDOW" "" "" ${ARGN})
  set(page ${PROJECT_SOURCE_DIR}/man/${target}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${target} has no man page: write ${page}")
  endif()
  set(gzipped ${PROJECT_BINARY_DIR}/man/${target}.1.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${page} ${gzipped}
    DEPENDS ${page}
    COMMENT "Compressing the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${gzipped})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set_property(GLOBAL APPEND PROPERTY BRENVO_PROGRAMS ${target})
  if(arg_WINDOW)
    set_property(GLOBAL APPEND PROPERTY BRENVO_WINDOW_PROGRAMS ${target})
  endif()
endfunction()

# brenvo_install_system_file(FILE SYSTEM_DIR DIR PREFIX_DIR DIR [CONFIGURE] [RENAME NAME])
# A file that udev, systemd or the system's configuration reads from a place
# of its own. Where it goes is decided at install time, when the prefix is
# known (cmake --install --prefix): into SYSTEM_DIR for prefix /usr (the
# package, or a system-wide install), else into PREFIX/PREFIX_DIR.
# CONFIGURE replaces @BRENVO_BINDIR@ and @BRENVO_DEFAULTS_DIR@ with the
# install's own directories.
function(brenvo_install_system_file file)
  cmake_parse_arguments(arg "CONFIGURE" "SYSTEM_DIR;PREFIX_DIR;RENAME" "" ${ARGN})
  if(NOT arg_RENAME)
    get_filename_component(arg_RENAME ${file} NAME)
  endif()
  install(CODE "
    set(BRENVO_FILE [[${file}]])
    set(BRENVO_NAME [[${arg_RENAME}]])
    set(BRENVO_SYSTEM_DIR [[${arg_SYSTEM_DIR}]])
    set(BRENVO_PREFIX_DIR [[${arg_PREFIX_DIR}]])
    set(BRENVO_CONFIGURE ${arg_CONFIGURE})
    set(BRENVO_INSTALL_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
    set(BRENVO_STAGING [[${CMAKE_CURRENT_BINARY_DIR}/configured-at-install]])
    include([[${PROJECT_SOURCE_DIR}/cmake/InstallSystemFile.cmake]])
  ")
endfunction()

# Wireshark's global folder for Lua plugins, as Wireshark itself names it
# (tshark -G folders; Debian 12: /usr/lib/x86_64-linux-gnu/wireshark/plugins).
# Used for prefix /usr only. A cross build does not ask: the host's tshark
# (which the tests still run) names its own architecture's folder.
find_program(BRENVO_TSHARK tshark)
set(brenvo_luadir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
if(NOT CMAKE_CROSSCOMPILING)
  if(BRENVO_TSHARK)
    execute_process(COMMAND ${BRENVO_TSHARK} -G folders OUTPUT_VARIABLE brenvo_folders ERROR_QUIET)
    if(brenvo_folders MATCHES "Global Lua Plugins:[ \t]*([^\n]+)")
      string(STRIP "${CMAKE_MATCH_1}" brenvo_luadir)
    endif()
  else()
    message(STATUS "tshark not found (package tshark): the dissector goes to ${brenvo_luadir} for prefix /usr")
  endif()
endif()
set(BRENVO_WIRESHARK_LUADIR ${brenvo_luadir} CACHE PATH "Wireshark's global Lua plugin folder, for installs into /usr")
