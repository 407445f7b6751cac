#pragma once
// Undoing staging once an operation is completed or cancelled: its empty
// transaction directory and its own published journal are removed. Another
// operation's journal, or a transaction directory that belongs to the active
// operation, is left alone; nothing there and retirement done before count
// as retired.

#include "forward/readers/operation_row.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"

namespace tolo::forward {

Result<void> retire_transaction_directory(const ForwardStore& store, const OperationRow& row);

}  // namespace tolo::forward
