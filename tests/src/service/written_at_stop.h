// What a stopped gateway must have left in its local database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "localdb/sqlite_database.h"
#include "support/capture_log.h"

namespace servicetest {

// One package record, of `checksum`, and `bytes` served to `endpoint`.
inline void ExpectWrittenAtStop(const std::string& dbFile, config::ConfigPtr cfg,
                                const std::string& checksum, const std::string& endpoint,
                                std::int64_t bytes) {
  localdb::SqliteDatabase db(std::make_shared<testsupport::CaptureLog>(), std::move(cfg), dbFile);
  auto pkgs = db.GetAllPackageRecords(gateway::Transaction{});
  ASSERT_TRUE(pkgs.has_value()) << pkgs.error().Text();
  ASSERT_EQ(pkgs->size(), 1u);
  EXPECT_EQ((*pkgs)[0].Checksum, checksum);
  auto stats = db.GetClientStatistics(endpoint);
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_EQ(stats->GetStatistics().first.TotalBytesServed, bytes);
}

}  // namespace servicetest
