#pragma once

// Shared by the DOCX and ODT tests: documents made by other programs, a readable outline of an
// attributed text, and hand-made ZIP packages for hostile inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "DocumentTestSupport.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace OfficeTestSupport {

namespace fs = std::filesystem;

inline const std::string& tinyPNG = TestSupport::tinyPNG();

// The system's Python, which has the Debian modules (python3-docx, python3-odf).
inline TestSupport::Outcome python(const std::string& script,
                                   const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> command = {"/usr/bin/python3", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return TestSupport::capture(command);
}

inline bool hasPythonModule(const std::string& module) {
    return python("import " + module).status == 0;
}

// LibreOffice converting `input` into `folder` as `target` ("odt", "docx", "txt:Text (encoded):UTF8"),
// with a profile of its own. The converted file's path, empty on failure.
inline fs::path soffice(const fs::path& input, const fs::path& folder, const std::string& target) {
    fs::create_directories(folder);
    const auto outcome = TestSupport::capture(
        {"soffice", TestSupport::officeProfile(folder / "profile"), "--headless",
         "--norestore", "--convert-to", target, "--outdir", folder.string(), input.string()});
    const std::string extension = target.substr(0, target.find(':'));
    const fs::path made = folder / (input.stem().string() + "." + extension);
    return outcome.status == 0 && fs::exists(made) ? made : fs::path();
}

inline std::string runsOf(const Platform::Paragraph& paragraph, bool traits = true) {
    std::string out;
    for (const auto& run : paragraph.runs) {
        if (run.picture) {
            out += "[" + run.picture->format + " " + std::to_string(std::lround(run.picture->width)) + "x" +
                   std::to_string(std::lround(run.picture->height)) + "]";
            continue;
        }
        std::string text = run.text;
        if (run.style.bold && traits)
            text = "**" + text + "**";
        if (run.style.italic && traits)
            text = "*" + text + "*";
        if (!run.style.link.empty())
            text = "[" + text + "](" + run.style.link + ")";
        out += text;
    }
    return out;
}

// One line a paragraph: "h1 " for headings, "-2 " or "#2 " for bulleted or numbered items and their
// level, bold as **…**, italic as *…* (not in headings and cells, which producers style their own
// way), links as [text](address), pictures as [png WxH] in points. Tables as "table RxC" and a line a
// cell. Paragraphs without characters are left out.
inline void outline(const std::vector<Platform::Block>& blocks, std::vector<std::string>& lines,
                    const std::string& indent = "", bool traits = true) {
    for (const auto& block : blocks) {
        if (block.kind == Platform::Block::Kind::table) {
            lines.push_back(indent + "table " + std::to_string(block.table->rows) + "x" +
                            std::to_string(block.table->columns));
            for (const auto& cell : block.table->cells) {
                std::vector<std::string> inner;
                outline(cell.blocks, inner, "", false);
                std::string joined;
                for (const auto& line : inner)
                    joined += (joined.empty() ? "" : " / ") + line;
                lines.push_back(
                    indent + "cell " + std::to_string(cell.row) + "," + std::to_string(cell.column) +
                    (cell.columnSpan > 1 ? " span " + std::to_string(cell.columnSpan) : "") + ": " + joined);
            }
            continue;
        }
        const auto& paragraph = block.paragraph;
        std::string runs = runsOf(paragraph, traits && paragraph.style.headingLevel == 0);
        if (runs.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::string prefix;
        if (paragraph.style.headingLevel > 0)
            prefix += "h" + std::to_string(paragraph.style.headingLevel) + " ";
        if (paragraph.style.list)
            prefix += (*paragraph.style.list == Platform::ListKind::numbered ? "#" : "-") +
                      std::to_string(paragraph.style.listLevel) + " ";
        lines.push_back(indent + prefix + runs);
    }
}

inline std::vector<std::string> outline(const Platform::AttributedText& text) {
    std::vector<std::string> lines;
    outline(text.blocks(), lines);
    return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    return all;
}

// Checks that each expected line appears, in this order, among the outline's lines.
inline void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& line : expected) {
        std::size_t found = at;
        while (found < lines.size() && lines[found] != line)
            ++found;
        EXPECT_LT(found, lines.size()) << "missing after line " << at << ": " << line << "\nin:\n"
                                       << joined(lines);
        if (found < lines.size())
            at = found + 1;
    }
}

// A document with a title, headings, bold and italic, a link, both list kinds nested, a table and a
// picture, as pandoc writes it from Markdown ("docx" or "odt"); other producers convert this one.
inline fs::path pandocDocument(const TestSupport::TemporaryFolder& folder, const std::string& format) {
    folder.write("tiny.png", tinyPNG);
    const auto source = folder.write("source.md", R"(---
title: Made Elsewhere
---

# Heading One

## Heading Two

Some **bold** and *italic* text with [a link](https://example.org/page).

- apple
- banana
    - nested

1. first
2. second

| a | b |
|---|---|
| c | d |

![](tiny.png){width=1in}
)");
    const fs::path made = folder / ("pandoc." + format);
    const auto outcome = TestSupport::capture(
        {"pandoc", "-s", "--resource-path", folder.path().string(), "-o", made.string(), source.string()});
    return outcome.status == 0 ? made : fs::path();
}

// What that document reads as.
inline const std::vector<std::string> pandocOutline = {
    "h1 Heading One",
    "h2 Heading Two",
    "Some **bold** and *italic* text with [a link](https://example.org/page).",
    "-1 apple",
    "-1 banana",
    "-2 nested",
    "#1 first",
    "#1 second",
    "table 2x2",
    "cell 0,0: a",
    "cell 0,1: b",
    "cell 1,0: c",
    "cell 1,1: d",
    "[png 72x54]",
};

// Writes a ZIP package by hand: stored members, and optionally one deflated member of `inflated` zero
// bytes whose headers claim `declared` bytes. Kept small on disk: full flushes make every 16 MB of
// zeros the same few kilobytes, repeated.
inline bool writePackage(const fs::path& file,
                         const std::vector<std::pair<std::string, std::string>>& members,
                         const std::string& bombName = "", long long inflated = 0, long long declared = 0) {
    static const std::string script = R"(
import struct, sys, zlib
out, listing, bomb, inflated, declared = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
members = []
with open(listing, 'rb') as f:
    blob = f.read()
while blob:
    n, size = struct.unpack('<II', blob[:8])
    members.append((blob[8:8 + n], blob[8 + n:8 + n + size], 0, size, None))
    blob = blob[8 + n + size:]
if bomb:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = 16 << 20
    segment = c.compress(b'\0' * chunk) + c.flush(zlib.Z_FULL_FLUSH)
    data = segment * (inflated // chunk) + c.flush()
    members.append((bomb.encode(), data, 8, declared, 0))
body, central = b'', b''
for name, data, method, size, crc in members:
    crc = zlib.crc32(data) if crc is None else crc
    header = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0x21, crc, len(data), size,
                           len(name), 0, 0, 0, 0, 0, len(body)) + name
    body += header + name + data
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), len(body), 0)
with open(out, 'wb') as f:
    f.write(body + central + end)
)";
    std::string listing;
    for (const auto& [name, bytes] : members) {
        auto put = [&](std::uint32_t value) {
            for (int i = 0; i < 4; ++i)
                listing += static_cast<char>((value >> (8 * i)) & 0xff);
        };
        put(static_cast<std::uint32_t>(name.size()));
        put(static_cast<std::uint32_t>(bytes.size()));
        listing += name + bytes;
    }
    const fs::path list = file.string() + ".members";
    TestSupport::writeFile(list, listing);
    const auto outcome = python(
        script, {file.string(), list.string(), bombName, std::to_string(inflated), std::to_string(declared)});
    fs::remove(list);
    return outcome.status == 0;
}

} // namespace OfficeTestSupport
