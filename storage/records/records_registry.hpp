#pragma once
// The process-wide registry of open records stores. It refuses a second open
// of one held directory in this process and maps each open's token to its
// RecordsLock, which is how the SQLite file-access layer, given only a file
// name, finds the one directory it may reach.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

class RecordsLock;

// Adds a held directory's identity to the held set and gives the open its
// token, the decimal value of a counter that never repeats in the process
// ("1" first). Fails with "transaction metadata is already open" when the
// identity is held already.
Result<std::string> register_held_directory(const Identity& identity);

// Makes an open reachable by its token. The map does not keep it alive.
Result<void> publish_records_token(const std::string& token, const std::weak_ptr<RecordsLock>& lock);

// The store behind a token, with a new reference; an unknown token or a
// store already gone is the held-object-changed error.
SysResult<std::shared_ptr<RecordsLock>> find_records_token(std::string_view token);

// Removes an open from the registry; proceeds even when the registry is
// poisoned, since it only ever shrinks it.
void unregister_held_directory(const std::string& token, const Identity& identity);

}  // namespace tolo
