#pragma once
// Whether a failure proves one of the provider's own records damaged (the
// forward store, a journal, a transaction directory, a backup slot and its
// record, the written-fields record). Recovery moves such a record aside
// only on that proof, read from what the record holds: bytes read whole
// that do not parse, SQLite's "file is not a database" or "database disk
// image is malformed" on reads that succeeded, an entry of the wrong type
// seen without following links. A failed system call proves nothing,
// whatever its errno, and neither do SQLite's I/O, busy, locked, read-only,
// cannot-open or out-of-memory results: the same read may succeed the next
// time, and the record may be whole. Whoever meets a failure keeps it in
// ProviderError::failure; one kept by no one proves nothing.

#include <system_error>

#include "platform/errors.hpp"
#include "storage/fs/file_failure.hpp"

namespace tolo {

// Bytes read whole that do not parse as the record they should be.
std::error_code unparsable_content();
// An entry seen without following links that is not of the type the
// record's name must hold (a link, a directory, a special file, a file
// with more than one link or beyond its bound, a name that is no record's).
std::error_code wrong_entry_type();
// An SQLite result code, extended or primary.
std::error_code sqlite_result(int code);

// What a bounded read's failure was met as: what it saw of the file, or
// the failed call's system error.
std::error_code failure_of(const FileFailure& failure);

bool proves_damage(const std::error_code& failure);
bool proves_damage(const ProviderError& error);

// `error` with `failure` kept as what it was met as.
ProviderError with_failure(ProviderError error, std::error_code failure);

}  // namespace tolo
