/*
 * Checks how Notebook turns Jupyter JSON into Markdown and into a Python script with "# %%" cell
 * markers. Parsing yields a language and a list of cells; Markdown uses both, the script only the
 * cells. Small JSON samples fix the exact text and the refusals, then a notebook written by
 * nbformat goes through the same calls and through convert for four output formats.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Notebook.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace NotebookTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;

namespace {

// The file name is passed along only for error sentences; the JSON itself comes from the string.
std::string markdownOf(std::string_view json) {
    const auto [language, cells] = Notebook::cells(json, "n.ipynb");
    return Notebook::markdown(language, cells);
}
std::string scriptOf(std::string_view json) {
    return Notebook::script(Notebook::cells(json, "n.ipynb").second);
}

} // namespace

TEST(Notebook, MarkdownAndScriptBlocks) {
    struct Case {
        std::string json, markdown, script;
    };
    // Blocks are joined by an empty line and end with one line feed, so a notebook without cells
    // gives just "\n". The language falls back to python, and a cell whose type is missing or
    // isn't a string counts as code. A source that is neither a string nor a list of strings
    // becomes empty: ["a", 1] loses the "a" too. Outputs contribute stream text, text/plain and
    // errors, and a picture alone adds no block.
    const Case cases[] = {
        {R"({"cells": []})", "\n", "\n"},
        {R"({"cells": [{"cell_type": "code", "source": ""}]})", "```python\n\n```\n", "# %%\n\n"},
        {R"({"cells": [{"cell_type": "markdown", "source": ["Title\n", "Text"]}]})", "Title\nText\n",
         "# %% [markdown]\n# Title\n# Text\n"},
        {R"({"cells": [{"cell_type": "markdown", "source": "A\r\nB\n"}]})", "A\r\nB\n\n",
         "# %% [markdown]\n# A\n# B\n# \n"},
        {R"({"cells": [{"cell_type": "raw", "source": "raw"}], "metadata": {"kernelspec": {"language": "julia"}}})",
         "raw\n", "# %% [markdown]\n# raw\n"},
        {R"({"metadata": {"language_info": {"name": "R"}}, "cells": [{"cell_type": "code", "source": ["x"],
            "outputs": [{"output_type": "stream", "text": ["out\n"]},
                        {"output_type": "error", "ename": "ValueError", "evalue": "bad"}]}]})",
         "```R\nx\n```\n\n```\nout\n\nValueError: bad\n```\n", "# %%\nx\n"},
        {R"({"cells": [{"source": "y", "outputs": [{"data": {"image/png": "AAAA"}}]}]})",
         "```python\ny\n```\n", "# %%\ny\n"},
        {R"({"cells": [{"cell_type": "code", "source": "z", "outputs": [{"data": {"text/plain": ["4", "2"]}},
            {"ename": "E"}]}]})",
         "```python\nz\n```\n\n```\n42\nE: \n```\n", "# %%\nz\n"},
        {R"({"cells": [{"cell_type": 3, "source": 5}, {"cell_type": "markdown", "source": ["a", 1]}]})",
         "```python\n\n```\n\n\n", "# %%\n\n\n# %% [markdown]\n# \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(markdownOf(c.json), c.markdown) << c.json;
        EXPECT_EQ(scriptOf(c.json), c.script) << c.json;
    }
}

TEST(Notebook, UnreadableNotebooks) {
    // Covers malformed JSON as well as valid JSON of the wrong shape: no object at the top,
    // "cells" missing or not a list, and a cell that isn't an object. All give the same sentence.
    for (const std::string_view json :
         {"", "[]", "{}", R"({"cells": {}})", R"({"cells": [1]})", "{\"cells\": ["}) {
        EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { Notebook::cells(json, "n.ipynb"); }),
                  "n.ipynb isn't a readable Jupyter notebook.")
            << json;
    }
}

// Notebooks written by nbformat with a figure from matplotlib, read back as nbformat lays them out.
TEST(Notebook, NotebooksFromNbformat) {
    // Importing both modules in a child process tells whether they are installed; the test is
    // skipped, not failed, without them.
    if (TestSupport::capture({"/usr/bin/python3", "-c", "import nbformat, matplotlib"}).status != 0)
        GTEST_SKIP() << "python3-nbformat and python3-matplotlib are needed";
    const TestSupport::TemporaryFolder temporary;
    const fs::path notebook = temporary / "made.ipynb";
    // The raw string hands backslashes to Python untouched, so "\r\n" and "\n" become line breaks
    // only inside the Python program.
    const std::string program = R"py(
import io, base64, sys, nbformat
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
from nbformat.v4 import new_notebook, new_code_cell, new_markdown_cell, new_raw_cell, new_output
fig = plt.figure(); plt.plot([1, 2, 3]); buffer = io.BytesIO(); fig.savefig(buffer, format="png")
png = base64.b64encode(buffer.getvalue()).decode()
nb = new_notebook(metadata={"kernelspec": {"name": "ir", "language": "R", "display_name": "R"}})
nb.cells = [
    new_markdown_cell("# Heading\r\nSome *text*"),
    new_code_cell("print('hi')\nx = 1", outputs=[new_output("stream", name="stdout", text="hi\n")]),
    new_code_cell("plot()", outputs=[new_output("display_data", data={"image/png": png})]),
    new_code_cell("1/0", outputs=[new_output("error", ename="ZeroDivisionError", evalue="division by zero", traceback=[])]),
    new_raw_cell("raw text"),
]
nbformat.write(nb, sys.argv[1])
)py";
    // The notebook path follows the program text, so Python sees it as sys.argv[1].
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c", program, notebook.string()}));
    const auto [language, cells] = Notebook::cells(notebook);
    // The fences say "R", the language field of the kernelspec, and not its name "ir". The plot
    // cell has no output block because its only output is a picture, and the line feed that ends
    // "hi\n" doesn't add an empty line before the closing fence.
    EXPECT_EQ(
        Notebook::markdown(language, cells),
        "# Heading\r\nSome *text*\n\n```R\nprint('hi')\nx = 1\n```\n\n```\nhi\n```\n\n```R\nplot()\n```\n\n"
        "```R\n1/0\n```\n\n```\nZeroDivisionError: division by zero\n```\n\nraw text\n");
    // Every Markdown line gets "# " in front, so the heading reads "# # Heading", and its carriage
    // return is gone although Markdown output keeps it. Outputs don't appear in the script.
    EXPECT_EQ(Notebook::script(cells),
              "# %% [markdown]\n# # Heading\n# Some *text*\n\n# %%\nprint('hi')\nx = 1\n\n"
              "# %%\nplot()\n\n# %%\n1/0\n\n# %% [markdown]\n# raw text\n");
    Platform::ensureGuiApplication();
    ConversionContext context;
    context.work = temporary.path();
    for (const OutputFormat format : {F::md, F::python, F::html, F::txt}) {
        const fs::path target = temporary / ("out." + std::string(format.fileExtension()));
        Notebook::convert(SourceInfo(notebook), target, format, context);
        // Only a floor on the size: it shows that each format wrote something, and file_size
        // throws if the target is missing.
        EXPECT_GT(fs::file_size(target), 10u) << format.title();
    }
    // Reads the file from the loop's txt round, so that format has to stay in the list. Finding
    // the error name shows that cell outputs reach the plain text too.
    EXPECT_NE(TestSupport::readFile(temporary / "out.txt").find("ZeroDivisionError"), std::string::npos);
}

} // namespace NotebookTestsFile
