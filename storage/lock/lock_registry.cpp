/*
 * Keeps one set of normalised lock paths for the whole process, guarded by a mutex, so threads
 * that register the same path at once get exactly one success.
 */
#include "storage/lock/lock_registry.hpp"

#include <mutex>
#include <set>
#include <string>

#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

struct LockRegistry {
  std::mutex mutex;
  std::set<std::string> held;
};

// Built on first use, which the language makes safe between threads.
LockRegistry& lock_registry() {
  static LockRegistry instance;
  return instance;
}

// Texts that differ only in repeated separators name the same lock.
std::string registry_key(std::string_view path) { return join_components(path_components(path)); }

}  // namespace

bool register_lock_path(std::string_view lock_path) {
  std::string key = registry_key(lock_path);
  LockRegistry& r = lock_registry();
  std::lock_guard guard(r.mutex);
  // insert reports false in second when the key was already there.
  return r.held.insert(std::move(key)).second;
}

void unregister_lock_path(std::string_view lock_path) {
  std::string key = registry_key(lock_path);
  LockRegistry& r = lock_registry();
  std::lock_guard guard(r.mutex);
  r.held.erase(key);
}

}  // namespace tolo
