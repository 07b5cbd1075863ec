/*
 * Checks the markup written from a document by letting other programs read it back. The suite
 * first gathers source documents, made by whichever of pandoc, python-docx and LibreOffice are
 * installed or taken from README files on the system, and reads them through DocumentConverter. A
 * test writes every source in its format and runs the reader on it; except for LaTeX, where
 * pdflatex only has to make a PDF, a Python script then boils the reader's answer down to one line
 * per block and two counts. That is compared with summary() of our own blocks. README files aren't
 * compared, but the programs still have to accept them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "MarkupTestSupport.h"
#include "Platform/AttributedText.h"
#include "Platform/Text.h"
#include "TestSupport.h"

namespace MarkupReadersTestsFile {

// Our Markdown, LaTeX, reStructuredText, AsciiDoc, MediaWiki, Org and XHTML read by independent
// programs, from documents made by pandoc, python3-docx and LibreOffice and from real README files.
using namespace KilnhouseCore;
using Markdown::Block;
namespace fs = std::filesystem;

namespace {

// Every character LaTeX escapes, in a paragraph of its own and in a heading.
const char* sourceMarkdown = R"(# Title One

Intro with **bold**, *italic* and ***both*** words; specials \ & % $ # _ { } ~ ^ "quoted" [x] 50%.

## Second level with \ & % $ # _ { } ~ ^

- first item
- second **bold** item

A paragraph right after the list.

1. one
2. two

- [bracketed] start

### Third level

Closing paragraph with a [link](http://example.org) and a *long italic phrase*.
)";

// In a raw string both backslashes reach Python, which makes one of them in the document. Heading
// level 0 is python-docx's title style, above level 1. The path to save to is the first argument
// after the script.
const char* docxScript = R"(
import docx, sys
d = docx.Document()
d.add_heading('Made by python-docx', 0)
d.add_heading('Section', 1)
p = d.add_paragraph('Plain, ')
p.add_run('bold').bold = True
p.add_run(' and ')
p.add_run('italic').italic = True
p.add_run(' with 100% & $5 #1 a_b {y} ~ ^ \\ end.')
d.add_paragraph('first bullet', style='List Bullet')
d.add_paragraph('second bullet', style='List Bullet')
d.add_paragraph('Between the lists.')
d.add_paragraph('first number', style='List Number')
d.add_paragraph('second number', style='List Number')
d.add_heading('Subsection', 2)
d.add_paragraph('Last words.')
d.save(sys.argv[1])
)";

// The same special characters as in the Markdown source, with the ampersand as an entity because
// this is HTML.
const char* officePage = R"(<html><body><h1>Office heading</h1><p>Some <b>bold</b> and <i>italic</i> text
with specials \ &amp; % $ # _ { } ~ ^.</p><ul><li>alpha</li><li>beta</li></ul><p>After the bullets.</p>
<ol><li>one</li><li>two</li></ol><h2>Second</h2><p>More text here to make the body.</p></body></html>)";

// One line per block as the readers should see it ("h1" to "h3", "p", "ul" or "ol" per item) and
// the numbers of strong and emphasised runs.
struct Summary {
    // In document order. A list gives one entry per item and none for the list itself.
    std::vector<std::string> blocks;
    int strong = 0;
    int em = 0;
    // Has to match what finish() in the summarizer prints, down to the last newline. A heading and
    // a paragraph with one bold run give "h1", "p", "strong 1" and "em 0", each on its line.
    std::string text() const {
        std::string out;
        for (const auto& block : blocks)
            out += block + "\n";
        return out + "strong " + std::to_string(strong) + "\nem " + std::to_string(em) + "\n";
    }
};

Summary summary(const std::vector<Block>& blocks, bool levelsByAppearance = false) {
    Summary result;
    std::map<int, int> levels; // first-appearance order, as reStructuredText assigns section levels
    for (const auto& block : blocks) {
        switch (block.kind.value) {
        case Block::Kind::Case::heading: {
            int level = block.kind.level;
            // try_emplace keeps the number of a level seen before and gives a new one the next
            // number, as the size is taken before the insertion. Levels 1, 3, 1, 2 become 1, 2, 1,
            // 3.
            if (levelsByAppearance)
                level = levels.try_emplace(level, int(levels.size()) + 1).first->second;
            result.blocks.push_back("h" + std::to_string(level));
            break;
        }
        case Block::Kind::Case::paragraph:
            result.blocks.push_back("p");
            break;
        case Block::Kind::Case::bullet:
            result.blocks.push_back("ul");
            break;
        case Block::Kind::Case::numbered:
            result.blocks.push_back("ol");
            break;
        }
        // Neighbouring runs of one style are joined first, because the reader sees them as a
        // single element and would count one where the runs are two.
        for (const auto& run : Markdown::joinedRuns(block.runs)) {
            // A blank run gets no markers in Markdown, so it can't be counted even if it is bold.
            if (Platform::trimmed(run.text).empty())
                continue;
            // A bool adds 0 or 1, and a run that is both bold and italic counts in both sums.
            result.strong += run.bold;
            // reStructuredText has no italic inside bold; the others nest them.
            result.em += run.italic;
        }
    }
    return result;
}

// Summaries of what each reader made of our output, in the same form.
const char* summarizer = R"(
import sys, json, html.parser
mode, path = sys.argv[1], sys.argv[2]
out, counts = [], {'strong': 0, 'em': 0}
def finish():
    print('\n'.join(out + ['strong %d' % counts['strong'], 'em %d' % counts['em']]))
if mode in ('cmark', 'asciidoctor', 'xhtml'):
    shift = 1 if mode == 'asciidoctor' else 0
    class P(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.stack = []
        def handle_starttag(self, tag, attrs):
            inside = [t for t in self.stack if t in ('li',)]
            if len(tag) == 2 and tag[0] == 'h' and tag[1].isdigit():
                out.append('h%d' % (int(tag[1]) - shift))
            elif tag == 'p' and not inside:
                out.append('p')
            elif tag == 'li':
                lists = [t for t in self.stack if t in ('ul', 'ol')]
                out.append(lists[-1] if lists else 'li')
            elif tag in ('strong', 'b'):
                counts['strong'] += 1
            elif tag in ('em', 'i'):
                counts['em'] += 1
            if tag not in ('img', 'br', 'hr', 'meta'):
                self.stack.append(tag)
        def handle_endtag(self, tag):
            while self.stack:
                if self.stack.pop() == tag:
                    break
    P().feed(open(path, encoding='utf-8').read())
elif mode in ('rst', 'rst-errors'):
    import docutils.core, docutils.nodes as n
    doc = docutils.core.publish_doctree(open(path, encoding='utf-8').read(), settings_overrides={
        'halt_level': 2 if mode == 'rst' else 3, 'report_level': 2, 'doctitle_xform': False, 'input_encoding': 'utf-8'})
    for node in doc.traverse():
        if isinstance(node, n.title) and isinstance(node.parent, n.section):
            depth, p = 0, node.parent
            while isinstance(p, n.section):
                depth, p = depth + 1, p.parent
            out.append('h%d' % depth)
        elif isinstance(node, n.paragraph) and not isinstance(node.parent, n.list_item):
            out.append('p')
        elif isinstance(node, n.list_item):
            out.append('ul' if isinstance(node.parent, n.bullet_list) else 'ol')
        elif isinstance(node, n.strong):
            counts['strong'] += 1
        elif isinstance(node, n.emphasis):
            counts['em'] += 1
else:
    doc = json.load(open(path, encoding='utf-8'))
    def inlines(items):
        for item in items:
            if item['t'] == 'Strong':
                counts['strong'] += 1
            if item['t'] == 'Emph':
                counts['em'] += 1
            c = item.get('c')
            if isinstance(c, list):
                inlines([x for x in c if isinstance(x, dict) and 't' in x] +
                        [y for x in c if isinstance(x, list) for y in x if isinstance(y, dict) and 't' in y])
    def blocks(items, where):
        for b in items:
            t, c = b['t'], b.get('c')
            if t == 'Header':
                out.append('h%d' % (c[0] - (1 if mode == 'pandoc-wiki' else 0))); inlines(c[2])
            elif t in ('Para', 'Plain'):
                if where == 'top':
                    out.append('p')
                inlines(c)
            elif t in ('BulletList', 'OrderedList'):
                for item in (c if t == 'BulletList' else c[1]):
                    out.append('ul' if t == 'BulletList' else 'ol')
                    blocks(item, 'item')
    blocks(doc['blocks'], 'top')
finish()
)";

// The mode picks the branch of the script. cmark, asciidoctor and xhtml share one HTML walk, the
// two rst modes go through docutils and differ in the severity that stops them, and anything else
// is read as pandoc's JSON. The script takes the mode as its first argument and the file as its
// second, so the path has to be added after the mode. Headings from asciidoctor and from MediaWiki
// are counted one level up, to fit our levels.
std::string readerSummary(const std::string& mode, const std::string& output) {
    const auto outcome = MarkupTestSupport::runOnFile({"/usr/bin/python3", "-c", summarizer, mode}, output);
    // An EXPECT, because the ASSERT forms can't be used in a function that returns a value. After
    // a failure the caller goes on with whatever was printed.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

// A document already read, so the tests need no access to the file it came from.
struct Source {
    std::string name;
    Platform::AttributedText text;
    bool controlled = true; // made here, so its bold and italic runs are counted too
};

class MarkupReaders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Platform::ensureGuiApplication();
        // The documents are made once for the whole suite, since starting the programs takes long.
        // That is why they sit behind static pointers and why the tests must only read them.
        sources = new std::vector<Source>;
        folder = new TestSupport::TemporaryFolder;
        ConversionContext context;
        context.work = folder->path() / "Work";
        fs::create_directories(context.work);
        context.job = std::make_shared<BakeJob>();
        // Reads the file at once, so it has to be complete before this is called.
        const auto add = [&](const std::string& name, const fs::path& file, bool controlled) {
            sources->push_back({name, DocumentConverter::read(file, context), controlled});
        };
        if (TestSupport::hasProgram("/usr/bin/pandoc")) {
            // The Markdown source is used twice, once through a docx made by pandoc and once
            // through our own reader. Without pandoc both are left out.
            const fs::path md = folder->write("source.md", sourceMarkdown);
            if (TestSupport::run({"/usr/bin/pandoc", "-f", "gfm", "-o",
                                  (folder->path() / "pandoc.docx").string(), md.string()}))
                add("pandoc docx", folder->path() / "pandoc.docx", true);
            add("our Markdown", md, true);
        }
        // No separate look for python-docx is needed: if the module is missing the script fails
        // and the document is left out.
        if (TestSupport::run(
                {"/usr/bin/python3", "-c", docxScript, (folder->path() / "python.docx").string()}))
            add("python-docx", folder->path() / "python.docx", true);
        // The office suite takes long beside the sanitizers, which look at our side of the work.
        if (!TestSupport::sanitizedBuild && TestSupport::hasProgram("soffice")) {
            const fs::path page = folder->write("office.html", officePage);
            const fs::path out = folder->path() / "office";
            // A profile of its own keeps soffice from passing the work to an instance that is
            // already running. The file is looked for as well, because the exit status alone
            // doesn't show that a document was written.
            if (TestSupport::run(
                    {"soffice", TestSupport::officeProfile(folder->path() / "profile"),
                     "--headless", "--convert-to", "odt", "--outdir", out.string(), page.string()}) &&
                fs::exists(out / "office.odt"))
                add("LibreOffice odt", out / "office.odt", true);
        }
        for (const char* readme :
             {"/usr/share/doc/python3-yaml/README.md", "/usr/share/doc/python3-tomli/README.md.gz",
              "/usr/share/doc/man-db/README.md.gz"}) {
            if (!fs::exists(readme))
                continue;
            // With -f zcat passes a file that isn't compressed through unchanged, so both kinds of
            // README take the same way.
            const auto text = TestSupport::capture({"/usr/bin/zcat", "-f", readme});
            // The folder above the file gives the name, such as "man-db", since the files
            // themselves are all called README.
            const std::string name = fs::path(readme).parent_path().filename().string();
            add(name + " README", folder->write(name + ".md", text.out), false);
        }
    }
    // The pointers aren't cleared here; SetUpTestSuite makes new objects before they are used
    // again.
    static void TearDownTestSuite() {
        delete sources;
        delete folder;
    }

    static std::vector<Source>* sources;
    static TestSupport::TemporaryFolder* folder;

    void SetUp() override {
        // Every source depends on something being installed, so there may be none. A skip in SetUp
        // keeps the test body from running, where the loops would pass without checking anything.
        if (sources->empty())
            GTEST_SKIP() << "no documents could be made";
    }

    // Each source's output of the format, read back by the reader, summarised like our blocks.
    void expectReadBack(OutputFormat format, const std::string& mode, bool levelsByAppearance = false) {
        for (const auto& source : *sources) {
            SCOPED_TRACE(source.name);
            const auto blocks = Markdown::blocks(source.text);
            // Without blocks there would be nothing to compare. The ASSERT leaves only this
            // helper, so the calling test goes on after it.
            ASSERT_FALSE(blocks.empty());
            // Markdown has a writer of its own; the other formats go through MarkupWriter, which
            // also takes a title.
            const std::string written = format == OutputFormat::md
                                            ? Markdown::markdown(source.text)
                                            : MarkupWriter::write(source.text, format, "T");
            Summary expected = summary(blocks, levelsByAppearance);
            // Real READMEs keep characters such as a lone "*" that reStructuredText warns about and that
            // the writers pass on unescaped: for them only errors count.
            const std::string read =
                readerSummary(source.controlled || mode != "rst" ? mode : "rst-errors", written);
            // Real READMEs hold text that reads as markup (code lines starting with "#", "- " or "*"),
            // which the writers pass on unescaped: for them the reader's acceptance is the test.
            if (!source.controlled)
                continue;
            // The writer can't nest the two styles here, so a run with both reads back as strong
            // only, and each such run with text is taken off the expected count. The Markdown
            // source has three italic runs, one of them also bold, and should give "em 2".
            if (format == OutputFormat::rst)
                for (const auto& block : blocks)
                    for (const auto& run : Markdown::joinedRuns(block.runs))
                        expected.em -= run.bold && run.italic && !Platform::trimmed(run.text).empty();
            EXPECT_EQ(read, expected.text()) << written;
        }
    }

    // The program's answer on a written file: status 0 and quiet.
    static TestSupport::Outcome runOn(std::vector<std::string> command, const std::string& text,
                                      const std::string& name) {
        // Only passes the call on. The status isn't checked here: each caller does that and adds
        // the program's messages to the failure.
        return MarkupTestSupport::runOnFile(std::move(command), text, name);
    }
};

// Null until SetUpTestSuite has run.
std::vector<Source>* MarkupReaders::sources = nullptr;
TestSupport::TemporaryFolder* MarkupReaders::folder = nullptr;

TEST_F(MarkupReaders, MarkdownByCmark) {
    if (!TestSupport::hasProgram("/usr/bin/cmark"))
        GTEST_SKIP() << "cmark is missing";
    for (const auto& source : *sources) {
        SCOPED_TRACE(source.name);
        const std::string written = Markdown::markdown(source.text);
        // back() needs a string that isn't empty, which holds even for a document without blocks,
        // as that gives a newline.
        EXPECT_EQ(written.back(), '\n');
        // Three newlines in a row would be two empty lines, and blocks are parted by one at most.
        // This is asked of the README files too.
        EXPECT_EQ(written.find("\n\n\n"), std::string::npos);
    }
    // cmark's page, summarised.
    for (const auto& source : *sources) {
        SCOPED_TRACE(source.name);
        const std::string html = MarkupTestSupport::cmark(Markdown::markdown(source.text));
        Summary expected = summary(Markdown::blocks(source.text));
        // Called before the check for controlled sources on purpose: README files must also get
        // through the script without an error.
        const std::string read = readerSummary("cmark", html);
        if (source.controlled) {
            EXPECT_EQ(read, expected.text()) << Markdown::markdown(source.text);
        }
    }
}

TEST_F(MarkupReaders, LaTeXByPdflatex) {
    if (!TestSupport::hasProgram("/usr/bin/pdflatex"))
        GTEST_SKIP() << "pdflatex (texlive-latex-base) is missing";
    for (const auto& source : *sources) {
        SCOPED_TRACE(source.name);
        // The title has to be escaped like the text. A bare percent sign would turn the rest of
        // its line into a comment and take the closing brace with it.
        const std::string latex = MarkupWriter::write(source.text, OutputFormat::latex, "Title with 50% & $");
        // A new folder for each source, so that a doc.pdf found below can't be left over from the
        // one before.
        const TestSupport::TemporaryFolder work;
        const fs::path file = work.write("doc.tex", latex);
        // The first error ends the run with a failing status, and nonstopmode keeps pdflatex from
        // waiting for an answer at its prompt.
        const auto outcome = TestSupport::capture({"/usr/bin/pdflatex", "-halt-on-error",
                                                   "-interaction=nonstopmode", "-no-shell-escape",
                                                   "-output-directory", work.path().string(), file.string()});
        // The log can be long and the error stands near its end, so only the last 3000 characters
        // are shown.
        EXPECT_EQ(outcome.status, 0) << outcome.out.substr(
                                            outcome.out.size() > 3000 ? outcome.out.size() - 3000 : 0)
                                     << latex;
        // pdflatex can end well without having made a page, and then there is no PDF, so the
        // status alone isn't enough.
        EXPECT_TRUE(fs::exists(work / "doc.pdf"));
    }
}

TEST_F(MarkupReaders, ReStructuredTextByDocutils) {
    // docutils is a Python module and not a program, so trying to import it is the test for it.
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import docutils"}))
        GTEST_SKIP() << "python3-docutils is missing";
    expectReadBack(OutputFormat::rst, "rst", true);
}

TEST_F(MarkupReaders, AsciiDocByAsciidoctor) {
    if (!TestSupport::hasProgram("/usr/bin/asciidoctor"))
        GTEST_SKIP() << "asciidoctor is missing";
    for (const auto& source : *sources) {
        SCOPED_TRACE(source.name);
        const std::string text = MarkupWriter::write(source.text, OutputFormat::asciidoc, "T");
        // Headings come from font sizes, so a document may skip a level, which asciidoctor warns about;
        // real READMEs also hold lines such as "----" that AsciiDoc reads as delimiters. Those are held
        // to errors only.
        int deepest = 0;
        bool skips = false;
        for (const auto& block : Markdown::blocks(source.text))
            if (block.kind.value == Block::Kind::Case::heading) {
                // A document with levels 1 and then 3 skips, as 3 is more than 1 + 1. One that
                // starts at level 2 does too, because the deepest level begins at 0.
                skips = skips || block.kind.level > deepest + 1;
                deepest = std::max(deepest, block.kind.level);
            }
        const std::string level =
            source.controlled && !skips ? "--failure-level=WARN" : "--failure-level=ERROR";
        // The failure level turns a message of that severity into a failing exit status. With -s
        // only the body is written, and "-o -" sends it to the output that the summary is made
        // from.
        const auto outcome = runOn({"/usr/bin/asciidoctor", "-s", level, "-o", "-"}, text, "doc.adoc");
        EXPECT_EQ(outcome.status, 0) << outcome.err << text;
        Summary expected = summary(Markdown::blocks(source.text));
        const std::string read = readerSummary("asciidoctor", outcome.out);
        if (source.controlled) {
            EXPECT_EQ(read, expected.text()) << text;
        }
    }
}

TEST_F(MarkupReaders, MediaWikiAndOrgByPandoc) {
    if (!TestSupport::hasProgram("/usr/bin/pandoc"))
        GTEST_SKIP() << "pandoc is missing";
    for (const auto& [format, reader] :
         {std::pair{OutputFormat::mediawiki, "mediawiki"}, {OutputFormat::org, "org"}}) {
        SCOPED_TRACE(reader);
        for (const auto& source : *sources) {
            SCOPED_TRACE(source.name);
            const std::string text = MarkupWriter::write(source.text, format, "T");
            // pandoc's JSON tree is asked for instead of a page, so the summary shows what its
            // reader understood and no second writer comes between.
            const auto json = runOn({"/usr/bin/pandoc", "-f", reader, "-t", "json"}, text, "doc.txt");
            // Ends the test on a failure, since the script couldn't parse an incomplete answer and
            // would only add a second error.
            ASSERT_EQ(json.status, 0) << json.err;
            Summary expected = summary(Markdown::blocks(source.text));
            // MediaWiki keeps one "=" for the page's title: level 1 is written "==".
            const std::string read =
                readerSummary(format == OutputFormat::mediawiki ? "pandoc-wiki" : "pandoc", json.out);
            if (source.controlled) {
                EXPECT_EQ(read, expected.text()) << text;
            }
        }
    }
}

TEST_F(MarkupReaders, XHTMLBodiesAreWellFormed) {
    if (!TestSupport::hasProgram("/usr/bin/xmllint"))
        GTEST_SKIP() << "xmllint is missing";
    for (const auto& source : *sources) {
        SCOPED_TRACE(source.name);
        // xhtmlBody gives just the content of the body, without a root element, so a whole
        // document with the XHTML namespace is built around it for the parser.
        const std::string page =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
            "<head><title>t</title></head><body>\n" +
            Markdown::xhtmlBody(source.text) + "\n</body></html>\n";
        // With --noout xmllint prints only its complaints, and its status tells whether the page
        // is well formed.
        const auto outcome = runOn({"/usr/bin/xmllint", "--noout"}, page, "page.xhtml");
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        Summary expected = summary(Markdown::blocks(source.text));
        if (source.controlled) {
            // The added head doesn't disturb the comparison: the script lists no html, head or
            // title elements. README files stop at the check for well-formedness.
            EXPECT_EQ(readerSummary("xhtml", page), expected.text());
        }
    }
}

} // namespace

} // namespace MarkupReadersTestsFile
