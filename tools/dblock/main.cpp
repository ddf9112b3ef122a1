// Holds an SQLite database file under an exclusive lock, as another program on the machine may (a
// backup, a scanner, an admin's query), for the tests of the gateway's waiting on it.
//
//   dblock <database> <held> <release>
//
// Takes the lock (waiting for it as long as it takes), then makes the file <held>, keeps the lock
// until a file <release> exists, and exits 0. Any failure exits 1.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dblock <database> <held> <release>\n");
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_busy_timeout(db, 60000);
  char* msg = nullptr;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "lock: %s\n", msg ? msg : "");
    return 1;
  }
  std::ofstream(argv[2]) << "held\n";
  std::error_code ec;
  while (!std::filesystem::exists(argv[3], ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}
