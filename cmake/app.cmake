# The windowed program: the web-view layer and the stored page.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

find_program(BROTLI_EXE brotli REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# While developing, the page may come from Vite's dev server on port 1420
# instead of the stored files. A build-time choice, never a run-time switch.
option(ZELVORN_DEV_SERVER "Load the page from the dev server at http://localhost:1420/" OFF)

# The page build's output, compressed and compiled in: nothing is read from
# disk at run time.
file(GLOB_RECURSE DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/*)
if(NOT DIST_FILES)
  message(FATAL_ERROR "dist/ is empty: build the page first (npm --prefix page run build)")
endif()
set(PAGE_CPP ${CMAKE_BINARY_DIR}/generated/stored_page_data.cpp)
add_custom_command(
  OUTPUT ${PAGE_CPP}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed_page.py
          --brotli ${BROTLI_EXE} --dist ${CMAKE_SOURCE_DIR}/dist --out ${PAGE_CPP}
  DEPENDS ${DIST_FILES} ${CMAKE_SOURCE_DIR}/scripts/embed_page.py
  COMMENT "Storing the page")

# The 32x32 window icon, built in as bytes.
set(ICON_PNG ${CMAKE_SOURCE_DIR}/icons/32x32.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ICON_PNG})
file(READ ${ICON_PNG} ICON_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ICON_BYTES "${ICON_HEX}")
set(ICON_CPP ${CMAKE_BINARY_DIR}/generated/window_icon_data.cpp)
file(CONFIGURE OUTPUT ${ICON_CPP} CONTENT "// Generated from icons/32x32.png; do not edit.
#include \"framework/context.hpp\"
namespace zelvorn::framework {
namespace { const unsigned char kIcon[] = {${ICON_BYTES}}; }
std::span<const unsigned char> window_icon_png() { return kIcon; }
}
")

# The window layer needs nothing of the core: only its own call interface.
file(GLOB FRAMEWORK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/framework/*.cpp)
list(REMOVE_ITEM FRAMEWORK_SOURCES ${CMAKE_SOURCE_DIR}/src/framework/call.cpp
     ${CMAKE_SOURCE_DIR}/src/framework/json_read.cpp)
add_library(zelvorn_framework STATIC ${FRAMEWORK_SOURCES} ${PAGE_CPP} ${ICON_CPP})
target_include_directories(zelvorn_framework PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zelvorn_framework PUBLIC zelvorn_call PkgConfig::GTK PkgConfig::WEBKIT
                      PkgConfig::LIBSECRET PkgConfig::BROTLIDEC)
if(ZELVORN_AUTOMATION)
  target_compile_definitions(zelvorn_framework PUBLIC ZELVORN_AUTOMATION=1)
endif()
if(ZELVORN_DEV_SERVER)
  target_compile_definitions(zelvorn_framework PRIVATE ZELVORN_DEV_SERVER=1)
endif()

# Start-up is the one place that joins the core and the window layer.
add_executable(zelvorn ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/lib/launch_app.cpp)
target_link_libraries(zelvorn PRIVATE zelvorn_core zelvorn_framework)

# The Windows resources (version block, icon group, manifest) are only
# compiled as a check: there is no Windows build here.
if(ZELVORN_BUILD_TESTS)
  find_program(WINDRES_EXE x86_64-w64-mingw32-windres)
  if(WINDRES_EXE)
    enable_testing()
    add_test(NAME windows_resources
             COMMAND bash ${CMAKE_SOURCE_DIR}/windows/check_resources.sh ${WINDRES_EXE} ${CMAKE_BINARY_DIR}/windows)
  endif()
endif()
