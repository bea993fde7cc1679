#pragma once
// Early return for std::expected results.
//
//   auto text = TRY(read_file(path));          // text is the value; a failure returns its error
//   TRY(write_file(path, text));                // works for std::expected<void, E> as well
//   auto n = TRY_MAP(parse(text), [&](auto e) { return wrap(key, std::move(e)); });
//
// The enclosing function must return a std::expected whose error type the (mapped) error
// converts to. The result is evaluated once and taken by value, so an lvalue argument is copied,
// never moved out of. Built on GCC's statement expressions.
#include <expected>
#include <type_traits>
#include <utility>

namespace parlix::detail {

template <class R>
auto try_take_value(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}

}  // namespace parlix::detail

#define PARLIX_TRY_CONCAT_(a, b) a##b
#define PARLIX_TRY_NAME_(line) PARLIX_TRY_CONCAT_(parlix_try_result_, line)

#define TRY(...) PARLIX_TRY_IMPL_(PARLIX_TRY_NAME_(__COUNTER__), (__VA_ARGS__), std::move)

// The second argument maps the error before it is returned (a function or lambda).
#define TRY_MAP(expr, ...) PARLIX_TRY_IMPL_(PARLIX_TRY_NAME_(__COUNTER__), (expr), __VA_ARGS__)

#define PARLIX_TRY_IMPL_(name, expr, ...)                                                \
  __extension__({                                                                        \
    auto name = expr;                                                                    \
    if (!name.has_value()) return std::unexpected(__VA_ARGS__(std::move(name).error())); \
    ::parlix::detail::try_take_value(std::move(name));                                   \
  })
