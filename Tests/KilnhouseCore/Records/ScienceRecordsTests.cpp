// Protein structures, molecules and linked data (Turtle family and RDF/XML).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace ScienceRecordsTestsFile {

using namespace KilnhouseCore;
using DataTestSupport::json;
using RecordTestSupport::failure;
using RecordTestSupport::span;

namespace {

using Triple = std::vector<std::string>;

// Keeps the statements in the order they were reported, so the comparisons below also fix that
// order, not only the content.
std::vector<Triple> flat(const std::vector<MoreRecords::Statement>& statements) {
    std::vector<Triple> out;
    for (const auto& s : statements)
        out.push_back({s.subject, s.predicate, s.object});
    return out;
}

std::vector<Triple> turtle(std::string_view text) {
    return flat(MoreRecords::turtleTriples(text, "t.ttl"));
}

std::vector<Triple> rdfXML(std::string_view text) {
    return flat(MoreRecords::rdfXMLTriples(span(text), "t.rdf"));
}

// Predicate expected wherever a type is written in short form: the word a in Turtle, or an element
// such as owl:Class in place of rdf:Description in RDF/XML.
const std::string type = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

// --- Protein structures

const char* const atomLine = "ATOM      1  N   MET A   1      38.198  19.582  28.998  1.00 47.28           N  ";

TEST(ProteinStructures, ColumnsOfAnAtomRecord) {
    // No MODEL line comes before the atom, so the row gets model 1. Values come from fixed columns
    // and lose their padding.
    EXPECT_EQ(MoreRecords::protein(atomLine, "p.pdb"),
              json(R"([{"record":"ATOM","serial":1,"atom":"N","residue":"MET","chain":"A","residue_number":1,)"
                   R"("x":38.198,"y":19.582,"z":28.998,"occupancy":1.00,"b_factor":47.28,"element":"N","model":1}])"));
}

TEST(ProteinStructures, ModelsLineBreaksAndShortLines) {
    // Three copies of the atom line and one HETATM line make the four rows. The last two lines
    // make none: ATOM 3 N has a digit within the six-column record name, and lower-case atom isn't
    // a record name.
    const std::string text = std::string("HEADER    X\r\n") + atomLine + "\r\n\r\nMODEL        2\r\n" + atomLine +
                             "\nMODEL      abc\n" + atomLine + "\nENDMDL\n" +
                             "HETATM    2  O   HOH     5       1.000   2.000   3.000\n" +
                             "ATOM 3 N\natom      4  N\n";
    const DataValue rows = MoreRecords::protein(text, "p.pdb");
    ASSERT_EQ(rows.items().size(), 4u);
    EXPECT_EQ(rows.items()[0].find("model")->text(), "1");
    EXPECT_EQ(rows.items()[1].find("model")->text(), "2");
    EXPECT_EQ(rows.items()[2].find("model")->text(), "2") << "a MODEL line without a number changes nothing";
    // This line ends after z. Columns past its end read as empty instead of causing a refusal, and
    // occupancy stays a number value with empty text.
    const DataValue& cut = rows.items()[3];
    EXPECT_EQ(cut.find("record")->text(), "HETATM");
    EXPECT_EQ(cut.find("chain")->text(), "");
    EXPECT_EQ(cut.find("z")->text(), "3.000");
    EXPECT_TRUE(cut.find("occupancy")->isNumber());
    EXPECT_EQ(cut.find("occupancy")->text(), "");
    EXPECT_EQ(cut.find("element")->text(), "");
}

TEST(ProteinStructures, Failures) {
    EXPECT_EQ(failure([] { MoreRecords::protein("HEADER x\nREMARK y\n", "h.pdb"); }), "h.pdb has no atom records.");
    EXPECT_EQ(failure([] { MoreRecords::protein("", "e.ent"); }), "e.ent has no atom records.");
    // 2,000,000 atom records are allowed; the reader refuses one more before it builds any row.
    std::string many;
    many.reserve(2'000'001 * 7);
    for (std::size_t i = 0; i < 2'000'000; ++i)
        many += "ATOM  \n";
    many += "HETATM\n";
    EXPECT_EQ(failure([&] { MoreRecords::protein(many, "m.pdb"); }), "m.pdb has more than 2 million atoms.");
    // The last 14 bytes are one ATOM and one HETATM line. They read as two rows, so bare record
    // names are accepted and the refusal above is due to the count alone.
    EXPECT_EQ(MoreRecords::protein(std::string_view(many).substr(many.size() - 14), "m.pdb").items().size(), 2u);
}

// --- Molecules

std::string v2000(const std::string& name, const std::vector<std::string>& symbols, int bonds = 0) {
    // With counts of up to three digits the line has 39 characters and fills the 40 bytes with its
    // terminator. A wider count would make snprintf cut off the end of V2000.
    char counts[40];
    std::snprintf(counts, sizeof counts, "%3zu%3d  0  0  0  0  0  0  0  0999 V2000", symbols.size(), bonds);
    // Three header lines put the counts on the fourth line, where the format wants them. No bond
    // lines are written: bonds only sets the number in the counts line, and that number is what
    // the rows report.
    std::string out = name + "\n  program\n\n" + counts + "\n";
    for (const std::string& symbol : symbols) {
        char line[80];
        std::snprintf(line, sizeof line, "    0.0000    0.0000    0.0000 %-3s 0  0  0  0  0  0  0  0  0  0  0  0",
                      symbol.c_str());
        out += line;
        out += "\n";
    }
    return out + "M  END\n";
}

TEST(Molecules, HillFormulas) {
    struct Case {
        std::vector<std::string> symbols;
        const char* formula;
    };
    // Carbon comes first, then hydrogen, then the rest by alphabet, and a count of one isn't
    // written. Hydrogen leads even without carbon, so Cl and H give HCl. The order in the file
    // plays no part: N, Br, H, C becomes CHBrN.
    const std::vector<Case> cases{
        {{"C", "C", "C", "C", "C", "C", "H", "H", "H", "H", "H", "H"}, "C6H6"},
        {{"O", "H", "H"}, "H2O"},
        {{"Cl", "H"}, "HCl"},
        {{"N", "Br", "H", "C"}, "CHBrN"},
        {{"O", "C", "H", "H", "H", "H"}, "CH4O"},
        {{"Na", "N", "C"}, "CNNa"},
    };
    for (const Case& c : cases) {
        const DataValue rows = MoreRecords::molecules(v2000("m", c.symbols, 3), "m.mol");
        const DataValue& row = rows.items()[0];
        EXPECT_EQ(row.find("formula")->text(), c.formula);
        EXPECT_EQ(row.find("atoms")->text(), std::to_string(c.symbols.size()));
        EXPECT_EQ(row.find("bonds")->text(), "3");
    }
}

TEST(Molecules, RecordsNamesAndDataItems) {
    // The name loses its outer blanks. An item's key is what stands between the angle brackets,
    // and its value runs to the next blank line with inner line breaks kept. Values stay text, so
    // 18.0 is a string. An item cut off by the $$$$ line gets an empty value.
    const std::string text = v2000("  water  ", {"O", "H", "H"}) + "> <MW>\n18.0\n\n> 1 <note> x\nline one\nline two\n\n" +
                             "$$$$\r\n" + v2000("salt", {"Na", "Cl"}) + "> <last>\n$$$$\n";
    EXPECT_EQ(MoreRecords::molecules(text, "s.sdf"),
              json(R"([{"name":"water","formula":"H2O","atoms":3,"bonds":0,"MW":"18.0","note":"line one\nline two"},)"
                   R"({"name":"salt","formula":"ClNa","atoms":2,"bonds":0,"last":""}])"));
    // A counts line within the first three lines gives no name; short atom lines use their fourth piece.
    EXPECT_EQ(MoreRecords::molecules("\n  2  1  V2000\n 0 0 0 C\n 0 0 0\n", "n.mol"),
              json(R"([{"name":"","formula":"C","atoms":2,"bonds":1}])"));
}

TEST(Molecules, V3000) {
    // Atoms are taken between BEGIN ATOM and END ATOM only, so the N after the block doesn't reach
    // the formula. The first two numbers of COUNTS give atoms and bonds, not the zeros on the
    // V3000 line.
    const std::string text = "ethanol\n  x\n\n  0  0  0     0  0            999 V3000\nM  V30 BEGIN CTAB\n"
                             "M  V30 COUNTS 3 2 0 0 0\nM  V30 BEGIN ATOM\nM  V30 1 C 0 0 0 0\n"
                             "M  V30 2 C 0 0 0 0\nM  V30 3 O 0 0 0 0\nM  V30 END ATOM\nM  V30 4 N 0 0 0 0\nM  END\n";
    EXPECT_EQ(MoreRecords::molecules(text, "e.mol"),
              json(R"([{"name":"ethanol","formula":"C2O","atoms":3,"bonds":2}])"));
    // Without COUNTS the totals fall to 0 while the formula is still C2O, since that is built from
    // the atom lines themselves.
    std::string noCounts = text;
    const std::string counts = "M  V30 COUNTS 3 2 0 0 0\n";
    noCounts.erase(noCounts.find(counts), counts.size());
    EXPECT_EQ(MoreRecords::molecules(noCounts, "e.mol"),
              json(R"([{"name":"ethanol","formula":"C2O","atoms":0,"bonds":0}])"));
}

TEST(Molecules, Failures) {
    struct Case {
        std::string text;
        const char* sentence;
    };
    // Text without a counts line is no molecule, even when $$$$ divides it. Once there is a counts
    // line it must hold: five atoms with four lines left, or a negative count, is damage.
    const std::vector<Case> cases{
        {"", "m.sdf has no molecules."},
        {"just text\n$$$$\nmore\n", "m.sdf has no molecules."},
        {"a\nb\nc\n  5  0  0  0  0  0  0  0  0  0999 V2000\nA\nB\nC\nD", "m.sdf has a damaged molecule."},
        {"a\nb\nc\n100000  0  0  0  0  0  0  0  0  0999 V2000\n", "m.sdf has a damaged molecule."},
        {"a\nb\nc\n -1  0  0  0  0  0  0  0  0  0999 V2000\n", "m.sdf has a damaged molecule."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { MoreRecords::molecules(c.text, "m.sdf"); }), c.sentence) << c.text;
    // Sanitized builds stop here, so the limit on the number of molecules is checked only in
    // ordinary builds.
    if (TestSupport::sanitizedBuild)
        return;
    std::string many;
    // A very small record that still counts: no header lines, no atoms, just a counts line and the
    // divider.
    const std::string one = "  0  0  0  0  0  0  0  0  0  0999 V2000\n$$$$\n";
    for (int i = 0; i < 500'000; ++i)
        many += one;
    EXPECT_EQ(MoreRecords::molecules(many, "m.sdf").items().size(), 500'000u);
    many += one;
    EXPECT_EQ(failure([&] { MoreRecords::molecules(many, "m.sdf"); }), "m.sdf has more than 500,000 molecules.");
}

// --- Turtle, N-Triples, N-Quads

TEST(Turtle, Statements) {
    struct Case {
        const char* text;
        std::vector<Triple> statements;
    };
    // A fourth IRI, the graph, is dropped. Prefixes are expanded in names but not in a datatype,
    // so xsd:int stays as written, and an unknown prefix is left alone. Literals come out in
    // double quotes whatever quotes they had, and an escape just loses its backslash, so backslash
    // n becomes the letter n. Blank nodes are numbered from _:b1 in each text. A list becomes one
    // object. A missing final dot doesn't lose the statement.
    const std::vector<Case> cases{
        {"<http://a/s> <http://a/p> <http://a/o> .\n", {{"http://a/s", "http://a/p", "http://a/o"}}},
        {"<http://a/s> <http://a/p> <http://a/o> <http://a/graph> .\n",
         {{"http://a/s", "http://a/p", "http://a/o"}}},
        {"@prefix ex: <http://e/> .\nex:s ex:p ex:a, ex:b ; ex:q ex:c, ex:d .",
         {{"http://e/s", "http://e/p", "http://e/a"},
          {"http://e/s", "http://e/p", "http://e/b"},
          {"http://e/s", "http://e/q", "http://e/c"},
          {"http://e/s", "http://e/q", "http://e/d"}}},
        {"PREFIX : <http://e/>\n:s a :T .", {{"http://e/s", type, "http://e/T"}}},
        {"@base <http://b/> .\n<s> <p> <http://x/o> .", {{"http://b/s", "http://b/p", "http://x/o"}}},
        {"<s> <p> \"chat\"@fr, \"5\"^^xsd:int.", {{"s", "p", "\"chat\"@fr"}, {"s", "p", "\"5\"^^xsd:int"}}},
        {"<s> <p> \"5\"^^<http://t/int> .", {{"s", "p", "\"5\"^^<http://t/int>"}}},
        {"<s> <p> \"\"\"two\nlines \"quoted\" \"\"\" .", {{"s", "p", "\"two\nlines \"quoted\" \""}}},
        {"<s> <p> 'single \\' quote', \"back\\\"slash\\n\" .",
         {{"s", "p", "\"single ' quote\""}, {"s", "p", "\"back\"slashn\""}}},
        {"<s> <p> [ <q> <r> ] .\n<t> <p> [] .", {{"s", "p", "_:b1"}, {"t", "p", "_:b2"}}},
        {"[ <p> <o> ] <q> <r> .", {{"_:b1", "p", "o"}, {"_:b1", "q", "r"}}},
        {"@prefix e: <http://e/> .\n<s> <p> ( e:a \"b\" 3 ) .", {{"s", "p", "(http://e/a \"b\" 3)"}}},
        {"_:x <p> 12.5, true, un:known .", {{"_:x", "p", "12.5"}, {"_:x", "p", "true"}, {"_:x", "p", "un:known"}}},
        {"# comment\n<s> <p> <o> # trailing\n.", {{"s", "p", "o"}}},
        {"<s> <p> <o", {{"s", "p", "o"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(turtle(c.text), c.statements) << c.text;
}

TEST(Turtle, Failures) {
    EXPECT_EQ(failure([] { turtle("@prefix e: <http://e/> .\n# nothing else\n"); }), "t.ttl has no statements.");
    EXPECT_EQ(failure([] { turtle(""); }), "t.ttl has no statements.");
    const std::size_t tokens = TestSupport::sanitizedBuild ? 0 : 5'000'001;
    if (tokens == 0)
        return;
    // Punctuation and IRIs count towards the ceiling as bare words do.
    EXPECT_EQ(failure([&] { turtle(std::string(tokens, ';')); }), "t.ttl is too large to read.");
    std::string iris;
    iris.reserve(tokens * 3);
    for (std::size_t i = 0; i < tokens; ++i)
        iris += "<a>";
    EXPECT_EQ(failure([&] { turtle(iris); }), "t.ttl is too large to read.");
    // One subject with 2,000,001 objects: fewer tokens than the token ceiling.
    std::string statements = "<a> <b> <c>";
    // Each round adds a comma and an IRI. With the three opening tokens that makes 4,000,003,
    // below the 5,000,001 refused above, so the limit on statements is the one reached.
    for (std::size_t i = 0; i < 2'000'000; ++i)
        statements += ",<c>";
    EXPECT_EQ(failure([&] { turtle(statements); }), "t.ttl has more than 2 million statements.");
}

TEST(Turtle, RowsCarryThreeStringKeys) {
    // Here the whole route from a file name is used. The quotes stay part of the object, so the
    // literal o can't be confused with an IRI o.
    EXPECT_EQ(*MoreRecords::read("x.nt", span("<s> <p> \"o\" .\n")),
              json(R"([{"subject":"s","predicate":"p","object":"\"o\""}])"));
}

TEST(Turtle, TableTextIsWhatTheRowsWrite) {
    const TestSupport::TemporaryFolder folder;
    const std::string text = "@prefix e: <http://e/> .\ne:s e:p \"a, \\\"quoted\\\" one\"@en, e:o ; a e:T .\n";
    const auto source = folder.write("x.ttl", text);
    for (const auto& [format, separator] : {std::pair<OutputFormat, const char*>{OutputFormat::csv, ","},
                                            std::pair<OutputFormat, const char*>{OutputFormat::tsv, "\t"}}) {
        const auto target = folder / (std::string("x.") + std::string(format.fileExtension()));
        DataConverter::convert(source, format, target);
        // The converted file must match, byte for byte, the text Table makes from the rows,
        // including the comma and quotes in the literal that CSV has to quote.
        EXPECT_EQ(TestSupport::readFile(target), Table::write(*MoreRecords::read(source, span(text)), separator));
    }
    // Nothing is left behind when the file has no statements.
    const auto empty = folder.write("empty.nt", "# none\n");
    EXPECT_EQ(failure([&] { DataConverter::convert(empty, OutputFormat::csv, folder / "empty.csv"); }),
              "empty.nt has no statements.");
    EXPECT_FALSE(std::filesystem::exists(folder / "empty.csv"));
}

// --- RDF/XML

const char* const rdfOpen = R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" )"
                            R"(xmlns:ex="http://e/" xmlns:owl="http://www.w3.org/2002/07/owl#">)";

TEST(RDFXML, NodesAndProperties) {
    struct Case {
        std::string body;
        std::vector<Triple> statements;
    };
    // Literal text is trimmed, and an element with only blanks gives no statement. rdf:resource
    // wins over text in the same element. A nested node without a name gets a generated one, and
    // the link to it is reported before its own statements. Element names become full IRIs, while
    // a property given as an attribute keeps its prefixed form, ex:age.
    const std::vector<Case> cases{
        {R"(<rdf:Description rdf:about="http://s"><ex:name>  Ann
  </ex:name><ex:empty>  </ex:empty></rdf:Description>)",
         {{"http://s", "http://e/name", "\"Ann\""}}},
        {R"(<rdf:Description rdf:about="s"><ex:knows rdf:resource="http://o">ignored</ex:knows></rdf:Description>)",
         {{"s", "http://e/knows", "http://o"}}},
        {R"(<owl:Class rdf:about="http://c"/>)", {{"http://c", type, "http://www.w3.org/2002/07/owl#Class"}}},
        {R"(<rdf:Description rdf:about="s"><ex:has>
  <rdf:Description><ex:v>1</ex:v></rdf:Description>
</ex:has></rdf:Description>)",
         {{"s", "http://e/has", "_:n2"}, {"_:n2", "http://e/v", "\"1\""}}},
        {R"(<rdf:Description rdf:ID="me" ex:age="7"/>)", {{"#me", "ex:age", "\"7\""}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rdfXML(std::string(rdfOpen) + c.body + "</rdf:RDF>"), c.statements) << c.body;
}

TEST(RDFXML, InternalEntitiesAreExpanded) {
    // The entities are used in the namespace declarations as well as in an attribute, so they must
    // be expanded before names are resolved.
    const std::string owl = R"(<?xml version="1.0"?>
<!DOCTYPE rdf:RDF [
  <!ENTITY owl "http://www.w3.org/2002/07/owl#">
  <!ENTITY rdf "http://www.w3.org/1999/02/22-rdf-syntax-ns#">
]>
<rdf:RDF xmlns:rdf="&rdf;" xmlns:owl="&owl;"><owl:Class rdf:about="&owl;Thing"/></rdf:RDF>)";
    EXPECT_EQ(rdfXML(owl), (std::vector<Triple>{{"http://www.w3.org/2002/07/owl#Thing", type,
                                                 "http://www.w3.org/2002/07/owl#Class"}}));
}

TEST(RDFXML, HostileAndBrokenDocuments) {
    const TestSupport::TemporaryFolder folder;
    // The file really exists, so the refusal of the external entity can't be put down to a missing
    // file.
    const auto secret = folder.write("secret.txt", "top secret");
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE rdf:RDF [<!ENTITY x SYSTEM \"file://" +
                                 secret.string() + "\">]>\n" + rdfOpen +
                                 "<rdf:Description rdf:about=\"s\"><ex:v>&x;</ex:v></rdf:Description></rdf:RDF>";
    // a0 is three letters and each further entity is ten references to the one before, so a10
    // would grow to 3 x 10^10 letters, about 30 GB.
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE rdf:RDF [<!ENTITY a0 \"lol\">";
    for (int i = 1; i <= 10; ++i)
        bomb += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            std::string refs;
            for (int r = 0; r < 10; ++r)
                refs += "&a" + std::to_string(i - 1) + ";";
            return refs;
        }() + "\">";
    bomb += "]>\n" + std::string(rdfOpen) + "<rdf:Description rdf:about=\"s\"><ex:v>&a10;</ex:v></rdf:Description></rdf:RDF>";
    struct Case {
        std::string text;
        const char* sentence;
    };
    // The last case is well-formed XML without content, so it gets the sentence about statements.
    // An empty text isn't XML at all and counts as invalid.
    const std::vector<Case> cases{
        {external, "t.rdf isn't valid RDF/XML."},
        {bomb, "t.rdf isn't valid RDF/XML."},
        {std::string(rdfOpen) + "<rdf:Description rdf:about=\"s\"><ex:v>1</ex:v>", "t.rdf isn't valid RDF/XML."},
        {"", "t.rdf isn't valid RDF/XML."},
        {std::string(rdfOpen) + "</rdf:RDF>", "t.rdf has no statements."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { rdfXML(c.text); }), c.sentence) << c.text.substr(0, 200);
}

} // namespace

} // namespace ScienceRecordsTestsFile
