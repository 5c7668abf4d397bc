#pragma once
// Printed forms used inside error messages.

#include <cstdint>
#include <string>
#include <vector>

namespace ondrel {

// (2, 5, 64, 64); a lone size as (3,); no sizes as ().
std::string format_shape(const std::vector<int64_t>& sizes);

// ['a', 'b'], each text in the interpreter's printed form.
std::string format_text_list(const std::vector<std::string>& texts);

}  // namespace ondrel
