/*
 * Chooses a reader, a streaming writer or an inspection label for the small record formats by file
 * extension. Text formats pass through a UTF-8 repair step before they are parsed, while binary
 * and XML formats receive the untouched bytes. Reading and table writing take the extension from
 * the path and lower-case it; labelling expects it in lower case and looks at the leading bytes
 * without parsing the file. An extension that isn't handled gives an empty or false result instead
 * of an error, so callers can try other readers.
 */
#include "KilnhouseCore/Records/RecordFormats.h"

#include <algorithm>
#include <array>

#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/SourceKinds.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::MoreRecords {
namespace {

// A view of the same memory with no copy and no check of the encoding; the bytes must stay alive
// while it is used.
std::string_view viewOf(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text as UTF-8 with ill-formed sequences replaced; valid text (the usual case) is not copied.
class Text {
  public:
    // After a repair the view points into this object's own string, otherwise into the caller's
    // bytes. Both have to outlive it; a temporary Text lasts until the end of the full expression,
    // which covers a reader call made inside it.
    explicit Text(Bytes bytes) : view_(viewOf(bytes)) {
        if (!Platform::isValidUTF8(view_)) {
            repaired_ = Platform::lossyUTF8(view_);
            view_ = repaired_;
        }
    }
    std::string_view view() const { return view_; }

  private:
    std::string repaired_;
    std::string_view view_;
};

// The label text cut into lines at every line break, empty ones dropped, at most 20.
std::vector<std::string_view> labelLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Empty stretches are dropped here, so blank lines don't use up the limit of 20.
    auto take = [&](std::size_t end) {
        if (end > start && lines.size() < 20)
            lines.push_back(text.substr(start, end - start));
    };
    for (std::size_t i = 0; i < text.size() && lines.size() < 20;) {
        const std::size_t width = Platform::lineBreakCharacterLength(text, i);
        if (width == 0) {
            ++i;
            continue;
        }
        take(i);
        i += width;
        start = i;
    }
    // Text after the last line break has no break to trigger it, so it is taken here; once 20
    // lines are held this does nothing.
    take(text.size());
    return lines;
}

// More than ten non-empty fields between tabs, as an alignment line has.
bool hasManyFields(std::string_view line) {
    std::size_t fields = 0;
    std::size_t start = 0;
    // The comparison includes the line's length so that the last field is seen too. With "a", an
    // empty field and "b" between tabs the count is 2; the eleventh non-empty field ends the
    // search.
    while (start <= line.size()) {
        std::size_t end = line.find('\t', start);
        if (end == std::string_view::npos)
            end = line.size();
        if (end > start && ++fields > 10)
            return true;
        start = end + 1;
    }
    return false;
}

bool anyLineStarts(const std::vector<std::string_view>& lines, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return line.starts_with(p); });
    });
}

} // namespace

std::optional<DataValue> read(const std::filesystem::path& path, Bytes bytes) {
    // Only a path with an extension has its dot cut off, as substr(1) on an empty string would
    // throw.
    const std::string ext =
        Platform::asciiLowercased(path.extension().string().substr(path.has_extension() ? 1 : 0));
    const std::string name = path.filename().string();
    if (ext == "pgn")
        return pgn(Text(bytes).view(), name);
    if (ext == "vcf")
        return tab(Text(bytes).view(), "##", nullptr, name);
    if (ext == "sam")
        return tab(Text(bytes).view(), "@", &samColumns(), name);
    if (ext == "pdb" || ext == "ent")
        return protein(Text(bytes).view(), name);
    if (ext == "mol" || ext == "sdf" || ext == "sd")
        return molecules(Text(bytes).view(), name);
    if (ext == "nt" || ext == "nq" || ext == "ttl")
        return turtleRows(Text(bytes).view(), name);
    // These readers get the raw bytes: XML can declare its own encoding, and replacing ill-formed
    // UTF-8 would damage binary input.
    if (ext == "rdf" || ext == "owl")
        return statementRows(rdfXMLTriples(bytes, name));
    if (ext == "xmp")
        return StructuredText::readXML(bytes, name);
    if (ext == "aae")
        return photoEdits(bytes, name);
    if (ext == "ips")
        return crashReport(Text(bytes).view(), name);
    if (ext == "mobileprovision" || ext == "provisionprofile")
        return provisioningProfile(bytes, name);
    if (ext == "lnk")
        return windowsShortcut(bytes, name);
    return std::nullopt;
}

bool writeTable(const std::filesystem::path& path, Bytes bytes, std::string_view separator,
                const std::filesystem::path& target) {
    const std::string ext =
        Platform::asciiLowercased(path.extension().string().substr(path.has_extension() ? 1 : 0));
    if (ext != "vcf" && ext != "sam")
        return false;
    // Kept as a named object because the table writer reads from its view throughout the call
    // below.
    const Text text(bytes);
    const std::string name = path.filename().string();
    const bool sam = ext == "sam";
    // The file is made on the first piece, which comes only once the columns were found usable.
    std::optional<Platform::NewFile> file;
    // An alignment has fixed column names and skips "@" lines; variant calls skip "##" lines and
    // take their names from a "#" line, hence the null header.
    if (!tabTable(text.view(), sam ? "@" : "##", sam ? &samColumns() : nullptr, name, separator,
                  [&](std::string_view piece) {
                      if (!file)
                          file.emplace(target);
                      file->write(piece);
                  }))
        return false;
    // A true result means at least one piece reached the sink, since a table without records is
    // refused, so the file exists here.
    file->finish();
    return true;
}

std::optional<std::string> detail(std::string_view ext, Bytes head) {
    // The cut at 1024 bytes can split a multi-byte character; the repair turns the broken tail
    // into a replacement, which doesn't disturb the ASCII markers searched for below.
    const Text label(head.first(std::min<std::size_t>(head.size(), 1024)));
    const std::string_view text = label.view();
    auto answer = [](bool fits, const char* label) { return fits ? std::optional<std::string>(label) : std::nullopt; };
    if (ext == "pgn")
        return answer(Platform::contains(text, "[Event ") || Platform::contains(text, "1."), "Chess games (PGN)");
    if (ext == "vcf")
        return answer(text.starts_with("##fileformat=VCF"), "Variant calls (VCF)");
    if (ext == "sam") {
        const auto lines = labelLines(text);
        // An alignment may lack header lines, so one line with more than ten filled fields is
        // enough as well.
        return answer(anyLineStarts(lines, {"@HD", "@SQ"}) || std::any_of(lines.begin(), lines.end(), hasManyFields),
                      "Sequence alignments (SAM)");
    }
    if (ext == "pdb" || ext == "ent")
        return answer(anyLineStarts(labelLines(text),
                                    {"HEADER", "ATOM  ", "HETATM", "REMARK", "CRYST1", "MODEL ", "TITLE ", "COMPND"}),
                      "Protein structure (PDB)");
    if (ext == "mol")
        return answer(Platform::contains(text, "V2000") || Platform::contains(text, "V3000"), "Molecule (MOL)");
    if (ext == "sdf" || ext == "sd")
        return answer(Platform::contains(text, "V2000") || Platform::contains(text, "V3000"), "Molecules (SDF)");
    if (ext == "nt" || ext == "nq")
        return answer(SourceInspector::isText(head), "Linked data (N-Triples)");
    if (ext == "ttl")
        return answer(SourceInspector::isText(head), "Linked data (Turtle)");
    if (ext == "rdf" || ext == "owl")
        return answer(Platform::contains(text, "rdf:RDF") || Platform::contains(text, "<rdf:"), "Linked data (RDF/XML)");
    if (ext == "xmp")
        return answer(Platform::contains(text, "xmpmeta") || Platform::contains(text, "rdf:RDF"), "Photo metadata (XMP)");
    // The binary form is matched on the raw bytes, the XML form on the repaired text.
    if (ext == "aae")
        return answer(Platform::contains(text, "<plist") || viewOf(head).starts_with("bplist"), "iPhone photo edits (AAE)");
    if (ext == "ips")
        return answer(text.starts_with("{"), "Crash report");
    // The empty check has to come first, because the first byte is read right after it.
    if (ext == "mobileprovision" || ext == "provisionprofile")
        return answer(!head.empty() && head[0] == 0x30, "Provisioning profile");
    if (ext == "lnk") {
        static constexpr std::array<std::uint8_t, 8> magic{0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0};
        // The length is tested before the comparison, which reads eight bytes from the head
        // without a bound of its own.
        return answer(head.size() >= 8 && std::equal(magic.begin(), magic.end(), head.begin()), "Windows shortcut");
    }
    return std::nullopt;
}

} // namespace KilnhouseCore::MoreRecords
