#pragma once

#include <vector>

#include "KilnhouseCore/Engine/ContributedReaders.h"

namespace KilnhouseCore::Contributed {

// The readers in their fixed order; the first that claims a file owns it.
const std::vector<const ContributedReader*>& readers();

namespace testing {
// Puts a reader ahead of the built-in ones for as long as it lives; tests only.
class FirstReader {
  public:
    explicit FirstReader(const ContributedReader& reader);
    ~FirstReader();
    FirstReader(const FirstReader&) = delete;
    FirstReader& operator=(const FirstReader&) = delete;
};
} // namespace testing

} // namespace KilnhouseCore::Contributed
