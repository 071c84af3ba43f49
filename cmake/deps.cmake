# Every third-party dependency is found here once, as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(orvan_pkg target)
    pkg_check_modules(${target} REQUIRED IMPORTED_TARGET ${ARGN})
endfunction()

orvan_pkg(SODIUM libsodium)
orvan_pkg(ARGON2 libargon2)
orvan_pkg(ZSTD libzstd)
orvan_pkg(ZLIB zlib)
orvan_pkg(OPENSSL openssl)
orvan_pkg(ICU icu-uc icu-i18n)
orvan_pkg(GUMBO gumbo)
orvan_pkg(GMIME gmime-3.0)
# The Public Suffix List, against wildcard certificates for a whole registry.
orvan_pkg(PSL libpsl)
# SQLCipher only: never let plain SQLite (pulled in by WebKit and others) be
# linked as well, or PRAGMA key silently does nothing.
orvan_pkg(SQLCIPHER sqlcipher)
find_package(nlohmann_json 3.11 REQUIRED)
# The desktop: GTK 3 windows with WebKitGTK 4.1 views; Brotli for the
# embedded pages (the encoder only in the build-time tool).
orvan_pkg(GTK gtk+-3.0)
orvan_pkg(WEBKIT webkit2gtk-4.1)
orvan_pkg(BROTLIDEC libbrotlidec)
orvan_pkg(BROTLIENC libbrotlienc)
# The tray icon: a StatusNotifierItem with its menu over D-Bus.
orvan_pkg(APPINDICATOR ayatana-appindicator3-0.1)
# gmodule asks every program to export all its symbols (for GtkBuilder's
# signal look-up, which we do not use). Exported, our own copies of inline
# library code (instrumented by the sanitizers) would be bound into WebKit's
# libraries in place of theirs.
foreach(target PkgConfig::GTK PkgConfig::WEBKIT)
    get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
    if(options)
        list(REMOVE_ITEM options "-Wl,--export-dynamic")
        set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
endforeach()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(orvan_asio INTERFACE)
target_include_directories(orvan_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new for its recycled memory depending
# on whether a standard header came before it in the translation unit; two
# units that disagree free each other's blocks with the wrong call. Fix the
# choice for every unit.
target_compile_definitions(orvan_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
    ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(orvan_asio INTERFACE Threads::Threads PkgConfig::OPENSSL)
# Asio 1.22 turns on its co_await support by itself for g++ only; clang
# needs to be told, or every coroutine of the core fails to compile there.
target_compile_definitions(orvan_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT>)
# g++ 12 pairs a coroutine frame's deallocation with the global operator new
# instead of the promise's own operator new (Asio's awaitable frames define
# both), and so reports a mismatch that is not there.
target_compile_options(orvan_asio INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

if(ORVAN_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
