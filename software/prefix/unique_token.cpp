/*
 * Builds a name from the process id, the wall clock and a process-wide counter.
 */
#include "software/prefix/unique_token.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "software/prefix/software_error.hpp"

namespace tolo {

namespace {
std::atomic<std::uint64_t> token_counter{0};
}  // namespace

Result<std::string> make_unique_token() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
    return std::unexpected(make_software_record_error());
  // Widened to 128 bits so that multiplying by a billion cannot overflow before the narrowing
  // below.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(now.tv_nsec);
  // The increment is atomic, so threads that read the same nanosecond still get different numbers.
  const std::uint64_t count = token_counter.fetch_add(1);
  // Nanoseconds since the epoch fit in 64 bits until the year 2554.
  return fmt::format("{}-{}-{}", ::getpid(), static_cast<std::uint64_t>(nanos), count);
}

}  // namespace tolo
