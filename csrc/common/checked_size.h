#pragma once
// Size arithmetic on 64-bit integers that refuses to wrap. A result outside the range raises
// std::runtime_error (RuntimeError at the boundary) naming the expression and its exact value.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ondrel {

__extension__ typedef __int128 wide_int;

// Decimal text of a 128-bit integer: the exact value of any sum or product of two int64.
inline std::string wide_text(wide_int v) {
  const bool negative = v < 0;
  // one digit at a time from the low end; the remainder of a negative value is not positive
  std::string digits;
  do {
    const int r = static_cast<int>(v % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -r : r)));
    v /= 10;
  } while (v != 0);
  return negative ? "-" + digits : digits;
}

// a * 2 and the like, exact, for messages about values that need not fit
inline wide_int wide_mul(int64_t a, int64_t b) { return static_cast<wide_int>(a) * b; }

[[noreturn]] inline void raise_size_overflow(const char* what, int64_t a, const char* op, int64_t b,
                                             wide_int exact) {
  throw std::runtime_error(std::string(what) + ": " + std::to_string(a) + " " + op + " " + std::to_string(b) +
                           " = " + wide_text(exact) + " does not fit in 64 bits");
}

// `what` spells the expression in the caller's argument names, e.g. "hc * wc".
inline int64_t checked_mul(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) raise_size_overflow(what, a, "*", b, wide_mul(a, b));
  return r;
}

inline int64_t checked_add(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) raise_size_overflow(what, a, "+", b, static_cast<wide_int>(a) + b);
  return r;
}

inline int64_t checked_sub(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) raise_size_overflow(what, a, "-", b, static_cast<wide_int>(a) - b);
  return r;
}

}  // namespace ondrel
