#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace Platform {

// The order a person expects of file names: digit runs by their value ("2" before "10"), letters
// without regard to case. Falls back to byte order when no collator can be made.
class NaturalOrder {
  public:
    NaturalOrder();
    ~NaturalOrder();
    NaturalOrder(NaturalOrder&&) noexcept;
    NaturalOrder& operator=(NaturalOrder&&) noexcept;

    bool operator()(std::string_view a, std::string_view b) const;

  private:
    std::unique_ptr<icu::Collator> collator_;
};

} // namespace Platform
