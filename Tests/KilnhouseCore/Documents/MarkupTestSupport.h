#pragma once

// What the Markdown, markup, Textile and manual-page tests share: independent programs (cmark, pandoc,
// python3's HTML parser) run on our outputs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"

namespace MarkupTestSupport {

namespace fs = std::filesystem;

// What lies between a page's body tags.
inline std::string body(const std::string& page) {
    const std::size_t start = page.find("<body>");
    const std::size_t end = page.rfind("</body>");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return page;
    return page.substr(start + 6, end - start - 6);
}

// The program's standard output with `input` written to a file whose path ends the arguments.
inline TestSupport::Outcome runOnFile(std::vector<std::string> arguments, std::string_view input,
                                      const std::string& name = "input") {
    const TestSupport::TemporaryFolder folder;
    arguments.push_back(folder.write(name, input).string());
    return TestSupport::capture(arguments);
}

inline std::string cmark(std::string_view markdown) {
    return runOnFile({"/usr/bin/cmark"}, markdown).out;
}

// Pages as python3's parser sees them: one line per start tag (attributes sorted), end tag and text, texts
// with their white space collapsed and empty ones left out, so that layout and attribute order don't
// count.
inline std::vector<std::string> elementTrees(const std::vector<std::string>& pages) {
    static const char* script = R"(
import html.parser, sys
class Tree(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = []
        self.text = ''
    def flush(self):
        words = ' '.join(self.text.split())
        if words:
            self.lines.append('text ' + words)
        self.text = ''
    def handle_starttag(self, tag, attrs):
        self.flush()
        self.lines.append('start ' + tag + ' ' + repr(sorted(attrs)))
    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
    def handle_endtag(self, tag):
        self.flush()
        self.lines.append('end ' + tag)
    def handle_data(self, data):
        self.text += data
for page in open(sys.argv[1], encoding='utf-8').read().split('\0'):
    tree = Tree()
    tree.feed(page)
    tree.close()
    tree.flush()
    print('\n'.join(tree.lines), end='\0')
)";
    std::string joined;
    for (const auto& page : pages)
        joined += page + '\0';
    const std::string out =
        runOnFile({"/usr/bin/python3", "-c", script}, joined.substr(0, joined.size() - 1)).out;
    std::vector<std::string> trees;
    for (std::size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
        trees.push_back(out.substr(start, end - start));
    return trees;
}

} // namespace MarkupTestSupport
