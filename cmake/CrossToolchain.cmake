# What the arm64 and armhf toolchain files share: Debian's cross compilers
# for TRIPLET, the :arch libraries that multiarch installs beside the host's
# (/usr/lib/TRIPLET, no sysroot), the host's Qt tools (moc, uic, rcc) and
# qemu-user to run what the build runs (gtest's test discovery).
#
# Set before including: BRENVO_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR, BRENVO_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER /usr/bin/${BRENVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/${BRENVO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BRENVO_CROSS_TRIPLET})

# The foreign architecture's .pc files only; the host's would give amd64
# libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${BRENVO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Qt's build tools run here: the host's qt6-base-dev-tools.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
  OUTPUT_VARIABLE brenvo_build_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr CACHE PATH "Where the host's Qt tools are")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${brenvo_build_triplet}/cmake CACHE PATH "The host Qt's CMake files")

# The Python module is built against the host python3's headers, which
# include the target's pyconfig.h (libpython3-dev:ARCH) by the compiler's
# own macros; its file name carries the target's triplet
# (_brenvo.cpython-311-aarch64-linux-gnu.so), not the host's.
execute_process(COMMAND /usr/bin/python3 -c
    "import sysconfig; print(sysconfig.get_path('include')); print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE brenvo_build_python OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(brenvo_build_python)
  string(REPLACE "\n" ";" brenvo_build_python "${brenvo_build_python}")
  list(GET brenvo_build_python 0 Python3_INCLUDE_DIR)
  list(GET brenvo_build_python 1 brenvo_build_suffix)
  string(REPLACE ${brenvo_build_triplet} ${BRENVO_CROSS_TRIPLET} PYTHON_MODULE_EXTENSION ${brenvo_build_suffix})
endif()

# The library directory of a multiarch system, as Debian's own cross builds
# give it (dh_auto_configure): GNUInstallDirs picks it only when not cross
# compiling, and the TLS part belongs under it (/usr/lib/TRIPLET/brenvo).
# A STRING: as a PATH, the same value given untyped on the command line (as
# dh_auto_configure does) would be made absolute, under the build folder.
set(CMAKE_INSTALL_LIBDIR lib/${BRENVO_CROSS_TRIPLET} CACHE STRING "Object code libraries (lib/TRIPLET)")

# Programs from /usr/bin are the host's; libraries, headers and CMake
# packages are the target's, which live under the same prefix.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Explicit rather than through binfmt_misc, so that a build needs only the
# package installed.
find_program(BRENVO_CROSS_EMULATOR ${BRENVO_CROSS_QEMU}-static PATHS /usr/bin NO_DEFAULT_PATH)
if(BRENVO_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRENVO_CROSS_EMULATOR})
endif()
