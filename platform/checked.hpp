#pragma once
// A std::expected that a caller must look at. Dropping a result unchecked
// loses its failure, so every result type of the program is one of these and
// the compiler refuses a call whose result is ignored. In every other way it
// is the std::expected it wraps.

#include <expected>
#include <utility>

namespace tolo {

template <class T, class E>
class [[nodiscard]] Checked : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;
  Checked(const Base& other) : Base(other) {}
  Checked(Base&& other) : Base(std::move(other)) {}
};

}  // namespace tolo
