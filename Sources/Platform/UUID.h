#pragma once

#include <string>

namespace Platform {

// A fresh random (version 4) UUID as 32 upper-case hex digits in groups 8-4-4-4-12.
std::string uuidString();

} // namespace Platform
