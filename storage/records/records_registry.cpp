#include "storage/records/records_registry.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "storage/records/poisoning_mutex.hpp"
#include "storage/records/records_errors.hpp"

namespace tolo {

namespace {

struct IdentityOrder {
  bool operator()(const Identity& a, const Identity& b) const {
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
  }
};

struct RecordsRegistry {
  PoisoningMutex mutex;
  std::set<Identity, IdentityOrder> held;
  std::uint64_t counter = 0;
  std::map<std::string, std::weak_ptr<RecordsLock>, std::less<>> tokens;
};

// Created on first use and never destroyed: the file-access layer may reach
// it from SQLite calls made during process exit.
RecordsRegistry& records_registry() {
  static RecordsRegistry* instance = new RecordsRegistry();
  return *instance;
}

}  // namespace

Result<std::string> register_held_directory(const Identity& identity) {
  RecordsRegistry& reg = records_registry();
  auto guard = reg.mutex.lock();
  if (!guard) return std::unexpected(records_inconsistent_error());
  if (reg.held.contains(identity)) return std::unexpected(records_already_open_error());
  if (reg.counter == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(records_inconsistent_error());
  ++reg.counter;
  reg.held.insert(identity);
  return std::to_string(reg.counter);
}

Result<void> publish_records_token(const std::string& token, const std::weak_ptr<RecordsLock>& lock) {
  RecordsRegistry& reg = records_registry();
  auto guard = reg.mutex.lock();
  if (!guard) return std::unexpected(records_inconsistent_error());
  reg.tokens[token] = lock;
  return {};
}

SysResult<std::shared_ptr<RecordsLock>> find_records_token(std::string_view token) {
  RecordsRegistry& reg = records_registry();
  std::shared_ptr<RecordsLock> found;
  {
    auto guard = reg.mutex.lock();
    if (!guard) return std::unexpected(held_object_changed());
    auto it = reg.tokens.find(token);
    if (it != reg.tokens.end()) found = it->second.lock();
  }
  // The reference is taken under the mutex but may be the last one; it is
  // only ever dropped by the caller, outside the mutex.
  if (!found) return std::unexpected(held_object_changed());
  return found;
}

void unregister_held_directory(const std::string& token, const Identity& identity) {
  RecordsRegistry& reg = records_registry();
  auto guard = reg.mutex.lock_even_if_poisoned();
  reg.tokens.erase(token);
  reg.held.erase(identity);
}

}  // namespace tolo
