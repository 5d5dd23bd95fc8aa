// Errors are values: every fallible function returns core::Result<T, E>.
#pragma once

#include <tl/expected.hpp>

namespace core {

template <class T, class E>
using Result = tl::expected<T, E>;

template <class E>
auto fail(E&& e) {
  return tl::make_unexpected(std::forward<E>(e));
}

}  // namespace core
