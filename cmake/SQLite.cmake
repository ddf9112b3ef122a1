# SQLite from the amalgamation scripts/fetch-sqlite.sh fetches: the same version in every build.
set(GATEWAY_SQLITE_DIR "${PROJECT_SOURCE_DIR}/build/sqlite3" CACHE PATH "Folder filled by scripts/fetch-sqlite.sh")
if(NOT EXISTS "${GATEWAY_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing: run scripts/fetch-sqlite.sh ${GATEWAY_SQLITE_DIR}")
endif()
add_library(gateway_sqlite3 STATIC "${GATEWAY_SQLITE_DIR}/sqlite3.c")
target_include_directories(gateway_sqlite3 SYSTEM PUBLIC "${GATEWAY_SQLITE_DIR}")
target_compile_definitions(gateway_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DEFAULT_WAL_SYNCHRONOUS=1 SQLITE_DQS=0)
# Optimised in every build type: a debug build's tests still run on a fast database.
target_compile_options(gateway_sqlite3 PRIVATE -w -O2)
if(GATEWAY_SANITIZE)
  # The library's B-tree rebalancing reads page pointers from a scratch buffer in a way the
  # undefined-behaviour checks report once a table spans enough pages, and a report ends the
  # process: they are left out for this library alone (the address checks stay).
  target_compile_options(gateway_sqlite3 PRIVATE -fno-sanitize=undefined)
endif()
if(WIN32)
  # Its Windows file layer takes a file name of at most MAX_PATH characters unless told otherwise;
  # the gateway hands it the long form (\\?\...) of a longer one.
  target_compile_definitions(gateway_sqlite3 PRIVATE SQLITE_WIN32_MAX_PATH_CHARS=32767)
endif()
set_target_properties(gateway_sqlite3 PROPERTIES C_STANDARD 11)
if(NOT WIN32)
  target_link_libraries(gateway_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endif()
