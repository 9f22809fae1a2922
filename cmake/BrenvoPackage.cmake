# The .deb (scripts/package): CPack's DEB generator over the install rules,
# installed into /usr. The Debian files it adds live in packaging/debian/.

set(BRENVO_DEBIAN ${PROJECT_SOURCE_DIR}/packaging/debian)
set(BRENVO_DEBIAN_REVISION 1)

# The changelog's latest entry must be this version, or dpkg and lintian
# would see two versions for one package.
file(STRINGS ${BRENVO_DEBIAN}/changelog brenvo_changelog_top LIMIT_COUNT 1)
set(brenvo_deb_version ${PROJECT_VERSION}-${BRENVO_DEBIAN_REVISION})
if(NOT brenvo_changelog_top MATCHES "^brenvo \\(${brenvo_deb_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with version ${brenvo_deb_version}: "
                      "add an entry for it")
endif()

# The copyright file goes with every install; the Debian changelog and
# lintian's overrides only into the package (see PackageStaging.cmake).
install(FILES ${BRENVO_DEBIAN}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(BRENVO_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${BRENVO_CHANGELOG_GZ}
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${BRENVO_DEBIAN}/changelog ${BRENVO_CHANGELOG_GZ}
  DEPENDS ${BRENVO_DEBIAN}/changelog
  VERBATIM)
add_custom_target(brenvo-changelog ALL DEPENDS ${BRENVO_CHANGELOG_GZ})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStaging.cmake)
set(CPACK_BRENVO_CHANGELOG_GZ ${BRENVO_CHANGELOG_GZ})
set(CPACK_BRENVO_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/brenvo)
set(CPACK_BRENVO_DEBIAN ${BRENVO_DEBIAN})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvo)
set(CPACK_PACKAGE_VENDOR "The Brenvo developers")
set(CPACK_PACKAGE_CONTACT "Brenvo developers <maintainers@brenvo.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tester for a USB board with two LEDs that adds numbers")
# CPack indents every line by one space; a list item's lines start with one
# more. It drops the leading spaces of the last line, so the text ends on a
# line of plain text rather than inside an item.
set(CPACK_PACKAGE_DESCRIPTION "\
Brenvo is a small desktop tool for a USB board (USB id 04d8:0011) with a red
and a green LED whose firmware also adds two numbers. Boards can be on this
machine's USB buses, on another machine that exports them over USB/IP (plain
or over TLS), or simulated. The package holds:
 - brenvo, the window: shows the USB access library's version, lists the
   attached boards, switches the LEDs and has the board add two numbers,
   writing every outcome to its message log;
 - brenvo-cli, the same commands from a shell, for scripts and test jigs;
 - brenvo-board, a USB/IP server of virtual boards, with a systemd unit
   (not enabled by default);
 - brenvo-gadget, the board as a real USB device, from a Linux machine with
   a USB device controller;
 - the Python module brenvo, with pytest fixtures and a labgrid driver;
 - a Wireshark dissector for the board's packets in USB captures;
 - the udev rule that gives the user logged in at the machine access to
   the board.
Each program has a manual page.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRENVO_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack names the build machine's architecture; a cross build's is the target's.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
# The Python module is compiled for one Python version, the one Debian's python3 is.
if(TARGET brenvo_python)
  math(EXPR brenvo_next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${brenvo_next_minor})")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pytest")
  # Only where the release has it (Debian 13 has none).
  brenvo_left_out(python3-labgrid brenvo_no_labgrid)
  if(NOT DEFINED brenvo_no_labgrid)
    string(APPEND CPACK_DEBIAN_PACKAGE_SUGGESTS ", python3-labgrid")
  endif()
endif()
# libusb and c-ares are opened on first use (SystemLibrary.h), where
# dpkg-shlibdeps cannot see them: named here, by their Debian 12 and 13 names.
set(brenvo_opened_depends "libusb-1.0-0, libc-ares2")
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${brenvo_opened_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${brenvo_opened_depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${BRENVO_DEBIAN}/postinst ${BRENVO_DEBIAN}/prerm ${BRENVO_DEBIAN}/postrm ${BRENVO_DEBIAN}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Through DESTDIR, so that the install rules see the prefix /usr and put the
# udev rule, the unit and /etc/default's file where the system reads them.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
include(CPack)
