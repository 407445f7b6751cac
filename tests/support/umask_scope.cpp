/*
 * Calling umask sets the new mask and returns the previous one, which the destructor puts back.
 */
#include "support/umask_scope.hpp"

#include <sys/stat.h>

namespace tolo::test {

UmaskScope::UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(saved_); }

}  // namespace tolo::test
