// Random blocks through every writer: Markdown and the markup texts end in exactly one line feed and
// never hold two empty lines in a row; the XHTML body is well-formed inside a page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/Markdown.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"

using namespace KilnhouseCore;
using Markdown::Block;

namespace {

// Each block: one byte of kind and flags, one of run count, then per run a flag byte and a length
// byte followed by that many bytes of text.
std::vector<Block> blocksFrom(const std::uint8_t* data, std::size_t size) {
    std::vector<Block> blocks;
    std::size_t at = 0;
    const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size && blocks.size() < 200) {
        const std::uint8_t kind = next();
        Block block;
        switch (kind % 4) {
        case 0:
            block.kind = Block::Kind::heading(1 + (kind >> 2) % 3);
            break;
        case 1:
            block.kind = Block::Kind::paragraph();
            break;
        case 2:
            block.kind = Block::Kind::bullet();
            break;
        default:
            block.kind = Block::Kind::numbered();
        }
        const int runs = 1 + next() % 4;
        for (int r = 0; r < runs && at < size; ++r) {
            const std::uint8_t flags = next();
            const std::size_t length = std::min<std::size_t>(next() % 32, size - at);
            const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data + at), length});
            at += length;
            block.runs.push_back({text, (flags & 1) != 0, (flags & 2) != 0});
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void checkText(const std::string& text) {
    if (text.empty() || text.back() != '\n' || (text.size() >= 2 && text[text.size() - 2] == '\n'))
        std::abort();
    if (text.find("\n\n\n") != std::string::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Block> blocks = blocksFrom(data, size);
    checkText(Markdown::markdown(blocks));
    for (OutputFormat format : {OutputFormat::latex, OutputFormat::rst, OutputFormat::asciidoc,
                                OutputFormat::mediawiki, OutputFormat::org})
        checkText(MarkupWriter::write(blocks, format, "title"));
    const std::string page = "<html><body>" + Markdown::xhtmlBody(blocks) + "</body></html>";
    if (!Platform::XMLEvents::parse(page, {}, 64 << 20))
        std::abort();
    return 0;
}
