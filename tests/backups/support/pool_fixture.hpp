#pragma once
// A scratch target with its control directory and backup pool, and helpers
// to lay out slots in it. Nothing here touches the real home directory.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "storage/fs/unique_fd.hpp"
#include "support/scratch.hpp"

namespace tolo::test {

class PoolTest : public ::testing::Test {
 protected:
  PoolTest();

  // Paths beneath the scratch root: the target, its control directory and pool.
  std::string target;
  std::string control;
  BackupPool pool;

  std::string in_target(std::string_view rel) const { return target + "/" + std::string(rel); }
  std::string in_pool(std::string_view rel) const { return pool.path + "/" + std::string(rel); }

  static SlotRecordInputs inputs(std::string operation = "install", std::string operation_id = "op-1");
  // A completed schema 1 slot written by hand, as a capture would leave it.
  void completed_slot(std::string_view ref) const;
  // A slot directory with a payload and no record.
  void incomplete_slot(std::string_view ref) const;
  // The slot directory names in the pool, sorted.
  std::vector<std::string> slot_names() const;
  // The pool held open beneath the control directory, as the commands that
  // read holds reach it (-1 when no pool stands there).
  UniqueFd held_pool() const;

 private:
  Scratch root_;
};

}  // namespace tolo::test
