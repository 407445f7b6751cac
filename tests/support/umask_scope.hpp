#pragma once
// Setting the process umask for one scope, so tests of created modes do not
// depend on the umask they were started with.

#include <sys/types.h>

namespace tolo::test {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

}  // namespace tolo::test
