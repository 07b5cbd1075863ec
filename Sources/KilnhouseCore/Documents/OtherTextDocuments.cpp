/*
 * Picks a reader by file extension and returns the HTML page it makes, or nothing when no branch
 * applies. Fountain and Textile files are loaded as plain text first, XML formats are handed over
 * as an XMLInput, and the remaining readers get the path. A section number is a weak sign of a
 * manual page, so such files must also pass isManual.
 */
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/MHTML.h"
#include "KilnhouseCore/Documents/NoteExports.h"
#include "KilnhouseCore/Documents/Screenplays.h"
#include "KilnhouseCore/Documents/XPSText.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/FileSystem.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::MoreDocuments {

std::optional<std::string> html(const std::filesystem::path& path, std::string_view ext, BakeJob* job) {
    if (ext == "fountain" || ext == "spmd")
        return screenplay(fountain(DocumentConverter::plainText(path)), BakeEngine::baseStem(path));
    if (ext == "fdx")
        return screenplay(finalDraft(XMLInput::file(path)), BakeEngine::baseStem(path));
    if (ext == "fb2")
        return fictionBook(XMLInput::file(path), path.filename().string());
    if (ext == "enex")
        return evernote(XMLInput::file(path), path.filename().string());
    if (ext == "textile")
        return textile(DocumentConverter::plainText(path));
    if (ext == "xps" || ext == "oxps")
        return xps(path, job);
    if (ext == "mht" || ext == "mhtml")
        return MHTML::html(path, job);
    if (ext == "man" || ext == "mdoc")
        return manual(path);
    // The extension is tested first, so other files aren't opened here; 512 bytes is as much as
    // isManual looks at. A "notes.1" without a macro ends as nullopt.
    if (manSections().contains(std::string(ext)) && isManual(SourceInspector::header(path, 512)))
        return manual(path);
    return std::nullopt;
}

const std::unordered_set<std::string>& manSections() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    static const std::unordered_set<std::string> sections{"1", "2", "3", "4",  "5",  "6",
                                                          "7", "8", "9", "1m", "3p", "n"};
    return sections;
}

bool isManual(std::span<const std::uint8_t> head) {
    // The macros are ASCII, so testing raw bytes gives the same answer as decoding first.
    const std::string_view text(reinterpret_cast<const char*>(head.data()),
                                std::min<std::size_t>(head.size(), 512));
    std::size_t start = 0;
    // Empty lines don't count towards the forty.
    for (int line = 0; line < 40 && start < text.size();) {
        // Without a further newline, find gives npos and min makes it the text's end; start then
        // lands one past that and the loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view current = text.substr(start, end - start);
        start = end + 1;
        if (current.empty())
            continue;
        ++line;
        // The trailing space is part of the match: ".SH NAME" counts, ".SHX" doesn't.
        for (std::string_view macro : {".TH ", ".Dd ", ".Dt ", ".SH "})
            if (current.starts_with(macro))
                return true;
    }
    return false;
}

} // namespace KilnhouseCore::MoreDocuments
