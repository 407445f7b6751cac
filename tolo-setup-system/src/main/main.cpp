#include <signal.h>

#include <string>
#include <vector>

#include "tolo-setup-system/src/main/entry.hpp"

int main(int argc, char** argv) {
  // A reader that goes away is a failed write, never a silent death; launch
  // gives the program it starts the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tolo::run_command_line(arguments);
}
