#pragma once
// A scratch target with its control directory and backup pool, and small
// helpers to lay out files and slots in it. Nothing here touches the real
// home directory.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"

namespace tolo::testing {

class PoolTest : public ::testing::Test {
 protected:
  PoolTest();
  ~PoolTest() override;

  // Paths beneath the scratch root: the target, its control directory and pool.
  std::string target;
  std::string control;
  BackupPool pool;

  std::string in_target(std::string_view rel) const { return target + "/" + std::string(rel); }
  std::string in_pool(std::string_view rel) const { return pool.path + "/" + std::string(rel); }

  // Writes `content` at `path`, creating parent directories, then sets `mode`.
  static void write(const std::string& path, std::string_view content, mode_t mode = 0644);
  static std::string read(const std::string& path);
  static bool exists(const std::string& path);  // without following a link
  static mode_t mode_of(const std::string& path);

  static SlotRecordInputs inputs(std::string operation = "install", std::string operation_id = "op-1");
  // A completed schema 1 slot written by hand, as a capture would leave it.
  void completed_slot(std::string_view ref) const;
  // A slot directory with a payload and no record.
  void incomplete_slot(std::string_view ref) const;
  // The slot directory names in the pool, sorted.
  std::vector<std::string> slot_names() const;

 private:
  std::string root_;
};

}  // namespace tolo::testing
