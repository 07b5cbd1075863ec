#pragma once

// What the translation reader targets share: reading the input as one format, and checking that
// what was read and written again reads back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace TranslationFuzz {

namespace Localization = KilnhouseCore::Localization;
using KilnhouseCore::OutputFormat;

// The input read as a file with extension `ext`; none when the reader refuses it.
inline std::optional<Localization::Catalog> read(std::string_view text, std::string_view ext) {
    try {
        return Localization::parse(text, ext, "fuzz", "en");
    } catch (const KilnhouseCore::BakeError&) {
        return std::nullopt;
    }
}

inline std::optional<Localization::Catalog> read(const std::uint8_t* data, std::size_t size,
                                                 std::string_view ext) {
    return read(std::string_view(reinterpret_cast<const char*>(data), size), ext);
}

// The entries written in `format` must read back (as `ext`) as many entries; with `sameTexts`, with
// the same keys and texts as well. Only the texts count: a one-language file written back names no
// language, so it reads back under the default one.
inline void readsBack(const Localization::Catalog& catalog, OutputFormat format, std::string_view ext,
                      bool sameTexts) {
    const std::string written = Localization::text(catalog.entries, catalog.languages.front(), format);
    const auto again = read(written, ext);
    if (!again || again->entries.size() != catalog.entries.size())
        std::abort();
    if (!sameTexts)
        return;
    for (std::size_t i = 0; i < again->entries.size(); ++i)
        if (again->entries[i].key != catalog.entries[i].key ||
            !std::ranges::equal(again->entries[i].values, catalog.entries[i].values, {},
                                [](const auto& value) { return value.second; },
                                [](const auto& value) { return value.second; }))
            std::abort();
}

} // namespace TranslationFuzz
