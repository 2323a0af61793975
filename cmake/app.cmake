# The windowed program: the web-view layer and the stored page.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

find_program(BROTLI_EXE brotli REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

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

file(GLOB FRAMEWORK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/framework/*.cpp)
add_library(zelvorn_framework STATIC ${FRAMEWORK_SOURCES} ${PAGE_CPP})
target_include_directories(zelvorn_framework PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zelvorn_framework PUBLIC zelvorn_core PkgConfig::GTK PkgConfig::WEBKIT
                      PkgConfig::LIBSECRET PkgConfig::BROTLIDEC)
if(ZELVORN_AUTOMATION)
  target_compile_definitions(zelvorn_framework PUBLIC ZELVORN_AUTOMATION=1)
endif()

add_executable(zelvorn ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/lib/launch_app.cpp)
target_link_libraries(zelvorn PRIVATE zelvorn_framework)
