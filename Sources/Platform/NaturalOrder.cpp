/*
 * Orders UTF-8 strings with ICU's root collator, taking runs of digits as numbers, so that "file2"
 * comes before "file10". When no collator can be made, comparison falls back to plain byte order.
 */
#include "Platform/NaturalOrder.h"

#include <unicode/coll.h>

namespace Platform {

NaturalOrder::NaturalOrder() {
    UErrorCode status = U_ZERO_ERROR;
    collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator_) {
        collator_.reset();
        return;
    }
    collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    // Secondary strength ignores case but not accents: "a" and "A" tie, "e" and "é" don't.
    collator_->setStrength(icu::Collator::SECONDARY);
}

NaturalOrder::~NaturalOrder() = default;
NaturalOrder::NaturalOrder(NaturalOrder&&) noexcept = default;
NaturalOrder& NaturalOrder::operator=(NaturalOrder&&) noexcept = default;

bool NaturalOrder::operator()(std::string_view a, std::string_view b) const {
    if (!collator_)
        return a < b;
    UErrorCode status = U_ZERO_ERROR;
    // A tie gives false both ways, as sorting requires.
    return collator_->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                  icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())),
                                  status) == UCOL_LESS;
}

} // namespace Platform
