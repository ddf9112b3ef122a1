# Libraries of the Windows build. Everything links statically, so the executables run on a bare
# Windows (or Wine) without DLLs beside them.
set(GATEWAY_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/windows-deps" CACHE PATH
    "Cache folder filled by scripts/build-windows-deps.sh")
set(_deps "${GATEWAY_WINDOWS_DEPS}/prefix")
if(NOT EXISTS "${GATEWAY_WINDOWS_DEPS}/stamp")
  message(FATAL_ERROR "Windows dependencies missing: run scripts/build-windows-deps.sh ${GATEWAY_WINDOWS_DEPS}")
endif()

# Windows 10 APIs; a lean <windows.h> without the min/max macros (std::min) and without GDI, whose
# ERROR macro would replace the logger's level of that name.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NOGDI)

add_library(gateway_curl STATIC IMPORTED)
set_target_properties(gateway_curl PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "z;ws2_32;crypt32;secur32;bcrypt;advapi32")

# Header-only libraries reached through a folder of links to their own include folders only.
add_library(gateway_windows_deps INTERFACE)
target_include_directories(gateway_windows_deps SYSTEM INTERFACE "${_deps}/hostinclude")
target_compile_definitions(gateway_windows_deps INTERFACE
  FMT_HEADER_ONLY
  # Function names in stack traces through the debugger engine, one per trace. Not the cached form:
  # it keeps the engine in a thread_local, and this toolchain's runtime frees thread_local storage
  # before running its destructor when a thread ends.
  BOOST_STACKTRACE_USE_WINDBG)
target_link_libraries(gateway_windows_deps INTERFACE
  gateway_curl gateway_sqlite3 z ws2_32 mswsock iphlpapi bcrypt winhttp advapi32 dbgeng ole32 shell32 user32 version)
# std::thread and friends come from winpthread, linked statically with the rest.
target_link_options(gateway_windows_deps INTERFACE -static -pthread)

# GoogleTest built with the same toolchain.
foreach(lib gtest gtest_main gmock gmock_main)
  add_library(GTest::${lib} STATIC IMPORTED)
  set_target_properties(GTest::${lib} PROPERTIES
    IMPORTED_LOCATION "${_deps}/lib/lib${lib}.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
endforeach()
set_target_properties(GTest::gmock PROPERTIES INTERFACE_LINK_LIBRARIES GTest::gtest)
set_target_properties(GTest::gtest_main PROPERTIES INTERFACE_LINK_LIBRARIES GTest::gtest)
set(GTest_FOUND TRUE)

# Test programs run under Wine, in a prefix of their own inside the build tree.
set(GATEWAY_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in" "${PROJECT_BINARY_DIR}/wine-run.sh" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_BINARY_DIR}/wine-run.sh")
