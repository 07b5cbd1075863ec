#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class DocumentBake : public ::testing::Test {
  protected:
    Outcome run(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {CALYXA_BAKE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return TestSupport::capture(command);
    }

    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    TestSupport::ScopedVariable locale{"LC_ALL", "en_GB.UTF-8"};
};

TEST_F(DocumentBake, TablesPrintAsPDFOnTheLocalesPaper) {
    if (!TestSupport::hasProgram("pdftotext") || !TestSupport::hasProgram("pdfinfo"))
        GTEST_SKIP() << "poppler-utils are missing";
    const struct {
        std::string name;
        std::string bytes;
    } tables[] = {
        {"a.csv", "name,note\nalpha,<script>x</script>\nbeta,caf\xC3\xA9\n"},
        {"b.tsv", "name\tnote\nalpha\t../up.png\nbeta\tcaf\xC3\xA9\n"},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        const Outcome convert = run({"convert", "--format", "pdf", folder.write("in/" + table.name, table.bytes).string()});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const std::string pdf = convert.out.substr(0, convert.out.find('\n'));
        EXPECT_EQ(fs::path(pdf).extension(), ".pdf");
        const auto text = TestSupport::capture({"pdftotext", "-layout", pdf, "-"}).out;
        for (const char* word : {"name", "alpha", "beta", "caf\xC3\xA9"})
            EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
        EXPECT_NE(TestSupport::capture({"pdfinfo", pdf}).out.find("595 x 842"), std::string::npos);
    }
}

} // namespace
