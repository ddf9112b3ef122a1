// Holds an SQLite database file the way another program would: an exclusive lock (a backup tool
// copying the file) or an open read transaction (a viewer left open), until released. In this
// process through a second connection, or in a child process through the sqlite3 shell (POSIX,
// when the shell is installed).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

extern char** environ;
#endif

namespace testsupport {

enum class DbHold {
  kExclusive,  // nobody reads or writes
  kReadOpen,   // others read; no write can commit
};

inline const char* DbHoldSQL(DbHold hold) {
  return hold == DbHold::kExclusive ? "BEGIN EXCLUSIVE;"
                                    : "BEGIN; SELECT count(*) FROM sqlite_master;";
}

class DbHolder {
 public:
  virtual ~DbHolder() = default;
  // True once the hold is in place.
  virtual bool Held() const = 0;
  // Ends the hold (and the child); later calls do nothing.
  virtual void Release() = 0;
};

class InProcessDbHolder final : public DbHolder {
 public:
  InProcessDbHolder(const std::string& file, DbHold hold) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
    held_ = sqlite3_exec(db_, DbHoldSQL(hold), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~InProcessDbHolder() override { Release(); }
  bool Held() const override { return held_; }
  void Release() override {
    if (!db_) return;
    if (held_) sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

#ifndef _WIN32
// The sqlite3 shell as a child, told what to run on its standard input; it prints a mark once the
// hold is in place, and the hold ends when it is told to commit and quit.
class ChildDbHolder final : public DbHolder {
 public:
  static bool Available() { return Shell() != nullptr; }

  ChildDbHolder(const std::string& file, DbHold hold) {
    const char* shell = Shell();
    int in[2], out[2];
    if (!shell || ::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string a0 = shell, a1 = "-batch", a2 = file;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const bool spawned = posix_spawn(&pid_, shell, &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = ::fdopen(in[1], "w");
    fromChild_ = ::fdopen(out[0], "r");
    if (!spawned) {
      pid_ = -1;
      return;
    }
    std::fprintf(toChild_, "%s\n.print held\n", DbHoldSQL(hold));
    std::fflush(toChild_);
    char line[256];
    // The mark comes after the statement's own output (the count of a read); a failed statement
    // prints its error on the shell's standard error, and the mark still follows.
    while (std::fgets(line, sizeof line, fromChild_)) {
      if (std::string(line) == "held\n") break;
    }
    // Whether the hold is in place: a second connection here must be refused a write.
    sqlite3* probe = nullptr;
    if (sqlite3_open(file.c_str(), &probe) == SQLITE_OK) {
      held_ = sqlite3_exec(probe, "BEGIN IMMEDIATE; CREATE TABLE holder_probe(x); COMMIT;", nullptr,
                           nullptr, nullptr) != SQLITE_OK;
      sqlite3_exec(probe, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    sqlite3_close(probe);
  }
  ~ChildDbHolder() override { Release(); }
  bool Held() const override { return held_; }
  void Release() override {
    if (toChild_) {
      std::fputs("COMMIT;\n.quit\n", toChild_);
      std::fclose(toChild_);
      toChild_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (fromChild_) {
      std::fclose(fromChild_);
      fromChild_ = nullptr;
    }
  }

 private:
  static const char* Shell() {
    for (const char* p : {"/usr/bin/sqlite3", "/usr/local/bin/sqlite3"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
  }

  pid_t pid_ = -1;
  std::FILE* toChild_ = nullptr;
  std::FILE* fromChild_ = nullptr;
  bool held_ = false;
};
#endif

}  // namespace testsupport
