#pragma once
// Raising the interpreter's exception kinds with fixed messages.

#include <string>

namespace ondrel {

[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_key_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_file_not_found(const std::string& message);
[[noreturn]] void raise_not_implemented(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// Throw the pending interpreter error when a C API call signalled failure.
void throw_if_error(bool failed);

}  // namespace ondrel
