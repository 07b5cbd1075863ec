#pragma once

#include <QString>
#include <string_view>

namespace Kilnhouse {

// UTF-8 text as Qt's string.
inline QString qtText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace Kilnhouse
