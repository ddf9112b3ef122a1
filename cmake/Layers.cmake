# One static library per layer: the common library, the API model and the gateway itself.
# Sources are picked up by folder, so a new component needs no edit here. A source named
# *_windows.cpp or *_windows_<role>.cpp is built for Windows only, *_posix.cpp or
# *_posix_<role>.cpp everywhere else.
set(GATEWAY_POSIX_ONLY "_posix(_[a-z0-9_]+)?\\.cpp$")
set(GATEWAY_WINDOWS_ONLY "_windows(_[a-z0-9_]+)?\\.cpp$")

# Boost 1.74's Asio needs <utility> ahead of it under C++20 and later.
set(GATEWAY_ASIO_FIX "SHELL:-include utility")

# Version record and build time, fixed when the build is configured. The build identifier is the
# commit of the checkout (empty outside one, or as given with -DGATEWAY_BUILD_SHA=...); a new
# commit configures the build again, so the record never names an older one.
string(TIMESTAMP GATEWAY_BUILD_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(NOT DEFINED GATEWAY_BUILD_SHA)
  set(GATEWAY_BUILD_SHA "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
                    OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      set(GATEWAY_BUILD_SHA "${sha}")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} symbolic-ref -q HEAD
                      OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      foreach(ref HEAD packed-refs ${branch})
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute --git-path ${ref}
                        OUTPUT_VARIABLE f OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(EXISTS "${f}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${f}")
        endif()
      endforeach()
    endif()
  endif()
endif()
# The executable's own file name, as the system shows it (with ".exe" on Windows), and the texts
# the record and every version resource share.
set(GATEWAY_ORIGINAL_FILENAME "larkspan-gateway-plugin${CMAKE_EXECUTABLE_SUFFIX}")
set(GATEWAY_PRODUCT_NAME "Larkspan Gateway")
set(GATEWAY_COPYRIGHT "Copyright (c) Larkspan")
configure_file(${PROJECT_SOURCE_DIR}/cmake/versioninfo.h.in ${PROJECT_BINARY_DIR}/generated/versioninfo.h @ONLY)

# On Windows every executable carries the version record as its version resource, with its own
# file name and description, and the application manifest.
if(WIN32)
  enable_language(RC)
endif()
function(gateway_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(GATEWAY_RC_FILENAME "${target}${CMAKE_EXECUTABLE_SUFFIX}")
  set(GATEWAY_RC_DESCRIPTION "${description}")
  set(rc ${PROJECT_BINARY_DIR}/generated/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/versioninfo.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/app.manifest)
  target_sources(${target} PRIVATE ${rc})
endfunction()

file(GLOB_RECURSE COMMON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common-lib/src/*.cpp)
if(WIN32)
  list(FILTER COMMON_SOURCES EXCLUDE REGEX "${GATEWAY_POSIX_ONLY}")
else()
  list(FILTER COMMON_SOURCES EXCLUDE REGEX "${GATEWAY_WINDOWS_ONLY}")
endif()
add_library(common STATIC ${COMMON_SOURCES})
target_include_directories(common PUBLIC ${PROJECT_SOURCE_DIR}/common-lib/src ${PROJECT_BINARY_DIR}/generated)
target_compile_options(common PUBLIC ${GATEWAY_ASIO_FIX})
if(WIN32)
  target_compile_definitions(common PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(common PUBLIC gateway_windows_deps)
else()
  target_compile_definitions(common PUBLIC
    BOOST_STACKTRACE_USE_BACKTRACE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(common PUBLIC
    Boost::boost boost_stacktrace_backtrace ${CMAKE_DL_LIBS} Threads::Threads
    CURL::libcurl gateway_sqlite3 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB fmt::fmt nlohmann_json::nlohmann_json)
endif()

file(GLOB_RECURSE APIMODEL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/api-model/*.cpp)
add_library(apimodel STATIC ${APIMODEL_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(apimodel PUBLIC ${PROJECT_SOURCE_DIR}/api-model)
target_link_libraries(apimodel PUBLIC common)

file(GLOB_RECURSE GATEWAY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER GATEWAY_SOURCES EXCLUDE REGEX "/src/main/main\\.cpp$")
if(WIN32)
  list(FILTER GATEWAY_SOURCES EXCLUDE REGEX "${GATEWAY_POSIX_ONLY}")
else()
  list(FILTER GATEWAY_SOURCES EXCLUDE REGEX "${GATEWAY_WINDOWS_ONLY}")
endif()
add_library(gateway STATIC ${GATEWAY_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(gateway PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(gateway PUBLIC apimodel)

if(EXISTS ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  add_executable(larkspan-gateway-plugin ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  target_link_libraries(larkspan-gateway-plugin PRIVATE gateway)
  # The agent starts the gateway as a background process: no console window on Windows.
  set_target_properties(larkspan-gateway-plugin PROPERTIES WIN32_EXECUTABLE ON)
  gateway_version_resource(larkspan-gateway-plugin "larkspan-gateway-plugin")
  if(WIN32)
    # The shipped file keeps its symbol table (stack traces in the log name functions) and leaves
    # the line tables in a file beside it, which names a crash address afterwards
    # (docs/windows.md).
    add_custom_command(TARGET larkspan-gateway-plugin POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:larkspan-gateway-plugin> $<TARGET_FILE:larkspan-gateway-plugin>.debug
      COMMAND ${CMAKE_STRIP} --strip-debug $<TARGET_FILE:larkspan-gateway-plugin>
      COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:larkspan-gateway-plugin>.debug $<TARGET_FILE:larkspan-gateway-plugin>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:larkspan-gateway-plugin>
      VERBATIM)
  endif()
endif()

# Shared helpers of the tests, the soak run and the benchmarks (local upstream server, the agent's
# end of the pipes, a capturing logger, temporary folders, ...). Built without the test framework,
# so that the soak program and the benchmarks link it in builds without tests.
file(GLOB_RECURSE TESTSUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(testsupport STATIC ${TESTSUPPORT_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(testsupport PUBLIC gateway)
# The tests' own code is built for speed of building, not of running (the shipped code they test
# is built as it ships).
if(WIN32)
  set(GATEWAY_TEST_CODE_FLAGS -O1 -g0)
endif()
target_compile_options(testsupport PRIVATE ${GATEWAY_TEST_CODE_FLAGS})

# Development tools: one executable per folder under tools/.
file(GLOB TOOL_DIRS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*)
foreach(dir ${TOOL_DIRS})
  if(IS_DIRECTORY ${dir})
    file(GLOB tool_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(tool_sources)
      get_filename_component(tool ${dir} NAME)
      add_executable(${tool} ${tool_sources})
      target_link_libraries(${tool} PRIVATE gateway testsupport)
      gateway_version_resource(${tool} "${tool}")
    endif()
  endif()
endforeach()

if(GATEWAY_TESTS)
  enable_testing()
  include(GoogleTest)
  if(NOT WIN32)  # the Windows build brings its own (cmake/WindowsDeps.cmake)
    find_package(GTest REQUIRED)
  endif()
  # One test executable per folder of *_test.cpp files, named after the folder.
  file(GLOB_RECURSE TEST_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  set(test_dirs "")
  foreach(f ${TEST_FILES})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND test_dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(d ${test_dirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${d})
    string(REPLACE "/" "_" name "test_${rel}")
    string(REPLACE "-" "_" name "${name}")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*_test.cpp)
    add_executable(${name} ${srcs})
    target_compile_options(${name} PRIVATE ${GATEWAY_TEST_CODE_FLAGS})
    target_link_libraries(${name} PRIVATE testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      GATEWAY_BINARY_DIR="${PROJECT_BINARY_DIR}" GATEWAY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
  # The short soak: the real gateway under load, faults and two kills for a minute and a half. It
  # runs alone, so that its time limits are not shared with the other tests (POSIX builds only: it
  # kills and restarts the gateway many times, which under Wine takes far longer).
  # The signing step of the shipped program, on a copy of it (the tools run on the build machine).
  if(WIN32)
    add_test(NAME SignWindows.AConfiguredCertificateSignsAndNoneLeavesTheFileAsItIs
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/sign_windows_test.sh $<TARGET_FILE:larkspan-gateway-plugin>)
    add_test(NAME ShippedProgram.ACrashAddressIsNamedFromTheDebugFileBesideIt
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/crash_address_test.sh $<TARGET_FILE:larkspan-gateway-plugin>)
  endif()
  if(NOT WIN32)
    # CMakePresets.json and the Makefile configure the same builds (in scratch folders).
    add_test(NAME BuildPresets.ConfigureEachBuildAsItsMakeTargetDoes
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/presets_test.sh ${PROJECT_SOURCE_DIR})
    add_test(NAME soak_short COMMAND soak --gateway $<TARGET_FILE:larkspan-gateway-plugin> --seconds 90 --restarts 3)
    set_tests_properties(soak_short PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
  endif()
endif()

if(GATEWAY_BENCHMARKS)
  find_package(benchmark QUIET)
  file(GLOB BENCH_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(f ${BENCH_FILES})
    get_filename_component(name ${f} NAME_WE)
    add_executable(bench_${name} ${f})
    target_link_libraries(bench_${name} PRIVATE gateway testsupport)
    if(benchmark_FOUND)
      target_link_libraries(bench_${name} PRIVATE benchmark::benchmark)
    endif()
  endforeach()
endif()

if(GATEWAY_FUZZ)
  file(GLOB FUZZ_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f ${FUZZ_FILES})
    get_filename_component(name ${f} NAME_WE)
    add_executable(fuzz_${name} ${f})
    target_link_libraries(fuzz_${name} PRIVATE gateway -fsanitize=fuzzer)
  endforeach()
endif()
