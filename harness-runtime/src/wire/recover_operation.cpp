#include "harness-runtime/src/wire/recover_operation.hpp"

#include "setup-core/src/apply/journal_recovery.hpp"

namespace tolo {

ProtocolResult<json::Value> run_recover_operation(const HarnessDescriptor& descriptor,
                                                  const request::RecoverOperation& request) {
  return recover_configuration(descriptor, request.target);
}

}  // namespace tolo
