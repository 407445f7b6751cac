#pragma once
// Writing to standard output and standard error. A failed write ends the
// process abnormally: an answer that cannot be delivered must not be
// mistaken for one that was.

#include <string_view>

namespace tolo {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace tolo
