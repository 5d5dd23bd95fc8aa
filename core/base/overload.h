// The overload set for std::visit over a variant: std::visit(Overload{[](A&){}, [](B&){}}, v).
#pragma once

namespace core::base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace core::base
