#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Fonts/FontFaces.h"

namespace KilnhouseCore {

// Embedded OpenType fonts (uncompressed TrueType inside) and font collections, which the font
// converter doesn't open itself. An EOT becomes a plain font (or goes on to WOFF, WOFF2 or a
// specimen); a collection becomes a ZIP of standalone faces. Signatures are never carried over.
class ContributedFontReader final : public ContributedReader {
  public:
    using Face = FontFaces::Face;
    using Record = FontFaces::Record;
    using Bytes = std::vector<std::uint8_t>;

    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    std::vector<OutputFormat> extraRoutes(const SourceInfo& source) const override;
    std::optional<std::vector<OutputFormat>> allowedRoutes(const SourceInfo& source) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    // The faces of a collection, validated, in header order.
    static std::vector<Face> collection(std::span<const std::uint8_t> data, const BakeJob* job);
    // The TrueType font inside an EOT file, rebuilt as a standalone font.
    static Bytes eot(std::span<const std::uint8_t> data, const BakeJob* job);

    static const ContributedFontReader shared;
};

} // namespace KilnhouseCore
