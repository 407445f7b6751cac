/*
 * Gives failures their own error categories, so that the kind of a failure travels inside a plain
 * std::error_code and can be judged later. The small makers tag a failure where it is met,
 * with_failure stores it in the error, and proves_damage reads the category back.
 */
#include "storage/records/damage_proof.hpp"

#include <sqlite3.h>

#include <string>

#include "storage/records/records_errors.hpp"

namespace tolo {

namespace {

class DamageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "damage"; }
  std::string message(int code) const override {
    return code == 1 ? "the bytes read do not parse" : "the entry is not of the type its name must hold";
  }
};

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

// Error categories compare by address, so a single instance must serve every code made here for
// the comparison in proves_damage to hold.
const DamageCategory& damage_category() {
  static const DamageCategory category;
  return category;
}

const SqliteCategory& sqlite_category() {
  static const SqliteCategory category;
  return category;
}

}  // namespace

std::error_code unparsable_content() { return std::error_code(1, damage_category()); }

std::error_code wrong_entry_type() { return std::error_code(2, damage_category()); }

std::error_code sqlite_result(int code) { return std::error_code(code, sqlite_category()); }

std::error_code failure_of(const FileFailure& failure) {
  return failure.seen ? wrong_entry_type() : std::error_code(failure.err, std::system_category());
}

bool proves_damage(const std::error_code& failure) {
  if (failure.category() == damage_category()) return true;
  // SQLite answers an I/O error for a read that failed, so these two come
  // only from bytes it did read.
  if (failure.category() == sqlite_category())
    return (failure.value() & 0xff) == SQLITE_NOTADB || (failure.value() & 0xff) == SQLITE_CORRUPT;
  // Seen through a descriptor opened without following a link.
  return failure == lock_file_unfit();
}

bool proves_damage(const ProviderError& error) { return proves_damage(error.failure); }

ProviderError with_failure(ProviderError error, std::error_code failure) {
  error.failure = failure;
  return error;
}

}  // namespace tolo
