#pragma once
// Raising the interpreter's exception kinds with fixed messages.

#include <cstdint>
#include <string>

namespace ondrel {

[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_key_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_file_not_found(const std::string& message);
[[noreturn]] void raise_not_implemented(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// The interpreter's errors for unpacking `expected` names from another number of values.
[[noreturn]] void raise_unpack_short(int64_t expected, int64_t got);
[[noreturn]] void raise_unpack_long(int64_t expected);
// Either of them when `got` differs from `expected` (e.g. `B, K, H, W = t.shape`).
void check_unpack_count(int64_t got, int64_t expected);

// Throw the pending interpreter error when a C API call signalled failure.
void throw_if_error(bool failed);

}  // namespace ondrel
