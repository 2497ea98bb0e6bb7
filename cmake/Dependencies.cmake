# Libraries from Debian packages (installed by scripts/setup).

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread chrono date_time filesystem system)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
find_library(UDT_LIBRARY udt REQUIRED)
# The menu-bar application's windows (gui/qt and the program only); D-Bus
# asks the desktop's file manager to show a saved file.
find_package(Qt6 6.2 REQUIRED COMPONENTS Widgets DBus)

if(NX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Mouse and keyboard events for the window tests.
  find_package(Qt6 REQUIRED COMPONENTS Test)
endif()
if(NX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
