#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

// What a small parser or platform helper throws; the caller turns it into a user sentence.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

} // namespace Platform
