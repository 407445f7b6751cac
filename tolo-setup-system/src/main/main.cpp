#include <string>
#include <vector>

#include "tolo-setup-system/src/main/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tolo::run_command_line(arguments);
}
