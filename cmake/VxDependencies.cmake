# Third-party libraries from Debian's packages, found once for every module.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-8)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET GLOBAL soxr)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse libpulse-simple)
pkg_check_modules(AV REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libavutil)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
# WebKitGTK's pkg-config file asks (through gmodule-2.0) that the program export every symbol, for modules that
# look names up in the main program. Nothing of ours is looked up that way, and a program that exports
# everything pays for it on every start.
get_target_property(_vx_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(_vx_webkit_link_options)
  list(REMOVE_ITEM _vx_webkit_link_options "-Wl,--export-dynamic" "-rdynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${_vx_webkit_link_options}")
endif()
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET GLOBAL ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xi xtst xfixes)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET GLOBAL atspi-2)
# The desktop's calendar store (Evolution Data Server).
pkg_check_modules(ECAL REQUIRED IMPORTED_TARGET GLOBAL libecal-2.0)

# Header-only libraries.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vx_asio INTERFACE)
target_include_directories(vx_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vx_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vx_asio INTERFACE Threads::Threads)

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(vx_httplib INTERFACE)
target_link_libraries(vx_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

find_package(date REQUIRED)
add_library(vx_date INTERFACE)
target_link_libraries(vx_date INTERFACE date::date date::date-tz)

if(VX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VX_BUILD_BENCH OR VX_CHECK_BENCH)
  find_package(benchmark REQUIRED)
endif()
include(VxInference)
