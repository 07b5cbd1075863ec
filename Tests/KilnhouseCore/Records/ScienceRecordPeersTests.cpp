// Protein structures, molecules and linked data checked against the Debian programs that read or
// make the same files: Biopython's PDB parser, Open Babel and rapper.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace ScienceRecordPeersTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using RecordTestSupport::span;

namespace {

// Compares rows and statements from the project's readers with what Biopython, Open Babel and
// rapper report for the same input. The peer's printed text is cut into lines and brought to a
// form that both sides can share: sorted atom lines, the last three words of a molecule's line, or
// multisets of three-term statements. Two filters, one per side, keep only the statements both
// readers can be expected to spell alike, so a change to one usually needs the same change to the
// other. Tests skip when the peer program isn't installed.
const fs::path python = "/usr/bin/python3";
const fs::path obabel = "/usr/bin/obabel";
const fs::path rapper = "/usr/bin/rapper";

// Gives no result, and no test failure, when the program doesn't exist. A nonzero exit records a
// failure and also gives no result, so callers assert on the value before using it.
std::optional<std::string> output(const fs::path& program, const std::vector<std::string>& arguments) {
    if (!fs::exists(program))
        return std::nullopt;
    ProcessRunner::RunOptions options;
    options.timeout = 120;
    const auto result = ProcessRunner::run(program, arguments, options);
    EXPECT_EQ(result.status, 0) << program << " " << result.errors;
    if (result.status != 0)
        return std::nullopt;
    return TestSupport::text(result.output);
}

// Drops empty lines, so a trailing line break or a blank separator in a peer's output doesn't
// count as a record.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// A missing column reads as empty text, so it shows up as a failed comparison instead of a null
// pointer being followed.
std::string text(const DataValue& row, const char* key) {
    const DataValue* value = row.find(key);
    return value ? std::string(value->text()) : std::string();
}

TEST(ScienceRecordPeers, ProteinStructuresMatchBiopython) {
    // The import is tried directly and not through output(), where a missing module would count as
    // a test failure.
    if (!fs::exists(python) || ProcessRunner::run(python, {"-c", "import Bio.PDB"}).status != 0)
        GTEST_SKIP() << "python3-biopython is not installed";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator("/usr/share/EMBOSS/test/data"))
        if (entry.path().extension() == ".pdb" || entry.path().extension() == ".ent")
            files.push_back(entry.path());
    if (files.empty())
        GTEST_SKIP() << "emboss-test is not installed";
    // Directory order is unspecified, so sorting fixes the order of the arguments and of the
    // failure messages.
    std::sort(files.begin(), files.end());
    // Every atom of every model, the alternate locations of a disordered atom included.
    const std::string script = R"py(
import sys, warnings
from Bio.PDB import PDBParser
warnings.simplefilter("ignore")
for name in sys.argv[1:]:
    print("file " + name)
    s = PDBParser(QUIET=True).get_structure("x", name)
    numbered = any(line.startswith("MODEL ") for line in open(name, errors="replace"))
    for model in s:
        for atom in model.get_atoms():
            for a in (atom.disordered_get_list() if atom.is_disordered() else [atom]):
                x, y, z = a.coord
                print("%d %d %s %.3f %.3f %.3f" % (model.serial_num if numbered else 1, a.serial_number,
                                                   a.get_fullname().strip(), x, y, z))
)py";
    // One run of Python for all the files; each file's atoms follow its "file" line.
    std::vector<std::string> arguments{"-c", script};
    // With -c, Python puts these paths from sys.argv[1] on, which is where the script's loop
    // starts.
    for (const fs::path& file : files)
        arguments.push_back(file.string());
    // For a file without MODEL lines the script prints model 1, the number the converted rows have
    // to carry too. Alternate locations are printed one by one because Biopython folds them into a
    // single disordered atom.
    const auto peer = output(python, arguments);
    ASSERT_TRUE(peer);
    std::map<std::string, std::vector<std::string>> atoms;
    std::string current;
    for (const std::string& line : lines(*peer)) {
        // Indexing the map creates an empty list even when no atom follows, and the assignment
        // inside the brackets makes that file current for the lines after it. Atom lines start
        // with a model number, so they can't be taken for a "file" line.
        if (line.starts_with("file "))
            atoms[current = line.substr(5)];
        else
            atoms[current].push_back(line);
    }
    std::size_t headerOnly = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::vector<std::string> expected = atoms[file.string()];
        // When Biopython finds no atoms, the converter is required to refuse the file with a
        // message, not to return an empty table.
        if (expected.empty()) {
            // emboss-test's 2ins.pdb holds header records alone.
            try {
                DataConverter::read(file);
                ADD_FAILURE() << "a file without atoms was read";
            } catch (const BakeError& error) {
                EXPECT_EQ(error.what(), file.filename().string() + " has no atom records.");
            }
            ++headerOnly;
            continue;
        }
        std::vector<std::string> ours;
        const DataValue rows = DataConverter::read(file);
        for (const DataValue& row : rows.items()) {
            char line[160];
            // Printing with three decimals matches the script's format, so 1.5 and 1.500 compare
            // equal. std::stod throws on empty text, so a row without a coordinate fails the test.
            // snprintf cuts an overlong line to fit the buffer and still terminates it.
            std::snprintf(line, sizeof line, "%s %s %s %.3f %.3f %.3f", text(row, "model").c_str(),
                          text(row, "serial").c_str(), text(row, "atom").c_str(), std::stod(text(row, "x")),
                          std::stod(text(row, "y")), std::stod(text(row, "z")));
            ours.push_back(line);
        }
        // Biopython groups the alternate locations of an atom, so its order can differ from the
        // file's. Sorted lists ignore order but still notice a missing, extra or repeated atom.
        std::sort(expected.begin(), expected.end());
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, expected);
    }
    // An empty peer list leads to the branch above, so this count catches Biopython suddenly
    // finding no atoms in files that do have them.
    EXPECT_EQ(headerOnly, 1u);
}

TEST(ScienceRecordPeers, MoleculesMatchOpenBabel) {
    if (!fs::exists(obabel))
        GTEST_SKIP() << "openbabel is not installed";
    const TestSupport::TemporaryFolder folder;
    // Each line is a SMILES string and a title. The list covers a title with a blank, a molecule
    // without carbon, an aromatic ring, charges and a salt of two fragments.
    const fs::path smiles =
        folder.write("in.smi", "CCO ethanol\nO water\nCl hydrogen chloride\nc1ccccc1Br bromobenzene\n"
                               "NCC(=O)O glycine\nC[N+](C)(C)C.[Cl-] salt\nFC(F)(F)S(=O)(=O)O triflic\n");
    const fs::path sdf = folder / "explicit.sdf";
    // -h writes the hydrogens out as atoms, so the converter, which counts what the file holds,
    // can agree with Open Babel. Ethanol, CCO, becomes C2H6O with 9 atoms and 8 bonds.
    ASSERT_TRUE(output(obabel, {smiles.string(), "-O", sdf.string(), "-h"}));
    const fs::path v3000 = folder / "aniline.mol";
    // The molecule is given inline after "-:", with its title behind the blank. -x3 asks for the
    // V3000 layout, and the next check makes sure that it was really written, as otherwise only
    // the older layout would be tested.
    ASSERT_TRUE(output(obabel, {"-:c1ccc(N)cc1Br aniline", "-O", v3000.string(), "-h", "-x3"}));
    ASSERT_NE(TestSupport::readFile(v3000).find("V3000"), std::string::npos);
    const fs::path templates = "/usr/share/openbabel/3.1.1/templates.sdf";
    std::vector<fs::path> files{sdf, v3000};
    if (fs::exists(templates))
        files.push_back(templates);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        // The txt format prints just the title, and --append adds the three values behind it,
        // giving one line per molecule.
        const auto peer = output(obabel, {file.string(), "-otxt", "--append", "formula atoms bonds"});
        ASSERT_TRUE(peer);
        const std::vector<std::string> expected = lines(*peer);
        const DataValue rows = DataConverter::read(file);
        // Has to stop the test on a mismatch, because the loop below uses the peer's index to
        // reach into the rows.
        ASSERT_EQ(rows.items().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The title may hold blanks; the three values come last.
            std::istringstream fields(expected[i]);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            // Guards the subtractions below, which would wrap round to a huge index if the line
            // had fewer than three words.
            ASSERT_GE(words.size(), 3u) << expected[i];
            // "hydrogen chloride ClH 2 1" splits into five words, so the formula is word 2, the
            // atom count word 3 and the bond count word 4.
            const std::string formula = words[words.size() - 3];
            const DataValue& row = rows.items()[i];
            EXPECT_EQ(text(row, "atoms"), words[words.size() - 2]) << expected[i];
            EXPECT_EQ(text(row, "bonds"), words[words.size() - 1]) << expected[i];
            // Without carbon, Open Babel writes its formula alphabetically ("ClH" for HCl); the templates
            // leave hydrogens implicit, which Open Babel adds and a row of the file's atoms doesn't.
            if (file != templates && formula.find('C') != std::string::npos && formula.find("Cl") != 0) {
                // Looking for 'C' alone would also accept the chlorine in "ClH", hence the second
                // test on the start of the formula. "H2O" has no 'C' and is passed over, while
                // "C2H6O" is compared.
                EXPECT_EQ(text(row, "formula"), formula) << expected[i];
            }
        }
    }
}

// rapper's N-Triples lines as statements, keeping those whose terms are all absolute IRIs or plain
// literals without escapes; `dropLiteralTags` cuts language tags and datatypes.
std::multiset<std::vector<std::string>> peerStatements(const std::string& ntriples, bool dropLiteralTags) {
    // A multiset ignores the order in which a reader emits statements but still counts repeats.
    std::multiset<std::vector<std::string>> out;
    for (const std::string& line : lines(ntriples)) {
        std::vector<std::string> terms;
        std::size_t at = 0;
        // Lines with a backslash are left out whole. That also lets the literal branch below take
        // the next quotation mark as the closing one.
        bool usable = line.find('\\') == std::string::npos;
        // Stops after three terms, so the closing dot of the line isn't read.
        while (usable && terms.size() < 3) {
            while (at < line.size() && line[at] == ' ')
                ++at;
            if (at >= line.size()) {
                usable = false;
                break;
            }
            if (line[at] == '<') {
                const std::size_t close = line.find('>', at);
                const std::string iri = line.substr(at + 1, close - at - 1);
                // rapper resolves relative IRIs against the input file's location, which gives
                // "file:" IRIs that depend on the temporary folder. Lines with such terms are
                // dropped.
                usable = iri.find("://") != std::string::npos && !iri.starts_with("file:");
                terms.push_back(iri);
                at = close + 1;
            } else if (line[at] == '"') {
                const std::size_t close = line.find('"', at + 1);
                std::size_t end = close + 1;
                while (end < line.size() && line[end] != ' ')
                    ++end;
                // The quotation marks stay in the term and mark it as a literal. "Un titre"@fr is
                // kept whole by default and becomes "Un titre", still quoted, when tags are
                // dropped. Either way at moves past the tag to the next blank.
                terms.push_back(line.substr(at, (dropLiteralTags ? close + 1 : end) - at));
                at = end;
            } else {
                usable = false; // a blank node
            }
        }
        if (usable && terms.size() == 3)
            out.insert(terms);
    }
    return out;
}

std::multiset<std::vector<std::string>> ourStatements(const std::vector<MoreRecords::Statement>& statements) {
    std::multiset<std::vector<std::string>> out;
    // A literal can contain "://" as part of its text, so a leading quotation mark rules a term
    // out even when the search succeeds.
    auto iri = [](const std::string& term) {
        return term.find("://") != std::string::npos && !term.starts_with("\"") && !term.starts_with("(");
    };
    // Mirrors the peer's filter: subject and predicate have to be absolute IRIs, while the object
    // may also be a literal.
    for (const auto& s : statements)
        if (iri(s.subject) && iri(s.predicate) && (iri(s.object) || s.object.starts_with("\"")))
            out.insert({s.subject, s.predicate, s.object});
    return out;
}

// Uses the shorthand a Turtle reader has to expand: prefixes, "a" for the type, semicolons and
// commas. One subject is written as a full IRI on its last line and by prefix elsewhere, and both
// have to give the same term.
const char* const turtleSource = R"(@prefix ex: <http://example.org/> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
ex:book a ex:Book ;
    ex:title "A title"@en, "Un titre"@fr ;
    ex:pages "312"^^<http://www.w3.org/2001/XMLSchema#integer> ;
    ex:author ex:ann, ex:bob .
ex:ann ex:name "Ann" ; ex:knows ex:bob .
<http://example.org/bob> <http://example.org/name> "Bob" .
)";

TEST(ScienceRecordPeers, LinkedDataMatchesRapper) {
    if (!fs::exists(rapper))
        GTEST_SKIP() << "raptor2-utils is not installed";
    const TestSupport::TemporaryFolder folder;
    const fs::path turtle = folder.write("book.ttl", turtleSource);
    // The same source is converted to three syntaxes, so one set of statements can check the
    // project's reading of four.
    const auto ntriples = output(rapper, {"-q", "-i", "turtle", "-o", "ntriples", turtle.string()});
    const auto nquads = output(rapper, {"-q", "-i", "turtle", "-o", "nquads", turtle.string()});
    const auto rdfxml = output(rapper, {"-q", "-i", "turtle", "-o", "rdfxml", turtle.string()});
    ASSERT_TRUE(ntriples && nquads && rdfxml);
    const auto expected = peerStatements(*ntriples, false);
    // One type, two titles, the pages, two authors, the name and the acquaintance of ann, and the
    // name of bob make nine. The check also stops the test if the filter dropped something, since
    // two equally thinned sets could still match.
    ASSERT_EQ(expected.size(), 9u);
    EXPECT_EQ(ourStatements(MoreRecords::turtleTriples(turtleSource, "book.ttl")), expected);
    EXPECT_EQ(ourStatements(MoreRecords::turtleTriples(*ntriples, "book.nt")), expected);
    EXPECT_EQ(ourStatements(MoreRecords::turtleTriples(*nquads, "book.nq")), expected);
    // The RDF/XML reader's literals are compared without language tags or datatypes, so the peer's
    // are cut in the same way: "A title"@en counts as "A title".
    EXPECT_EQ(ourStatements(MoreRecords::rdfXMLTriples(span(*rdfxml), "book.rdf")), peerStatements(*ntriples, true));

    // An ontology that abbreviates its IRIs with internal entities, as ontology editors write them.
    const std::string owl = R"(<?xml version="1.0"?>
<!DOCTYPE rdf:RDF [
    <!ENTITY owl "http://www.w3.org/2002/07/owl#" >
    <!ENTITY rdfs "http://www.w3.org/2000/01/rdf-schema#" >
    <!ENTITY ex "http://example.org/onto#" >
]>
<rdf:RDF xmlns="&ex;" xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:owl="&owl;" xmlns:rdfs="&rdfs;">
    <owl:Ontology rdf:about="http://example.org/onto"/>
    <owl:Class rdf:about="&ex;Animal"><rdfs:label>Animal</rdfs:label></owl:Class>
    <owl:Class rdf:about="&ex;Dog">
        <rdfs:subClassOf rdf:resource="&ex;Animal"/>
        <rdfs:comment>A dog &amp; friend</rdfs:comment>
    </owl:Class>
    <owl:ObjectProperty rdf:about="&ex;chases"><rdfs:domain rdf:resource="&ex;Dog"/></owl:ObjectProperty>
</rdf:RDF>
)";
    // rapper needs a file, while the project's reader gets the same text as bytes from memory.
    const fs::path owlFile = folder.write("onto.owl", owl);
    const auto owlTriples = output(rapper, {"-q", "-i", "rdfxml", "-o", "ntriples", owlFile.string()});
    ASSERT_TRUE(owlTriples);
    const auto owlExpected = peerStatements(*owlTriples, true);
    // Four typed elements give four type statements, and the label, subclass, comment and domain
    // make eight. Some of them come out right only if entities are expanded inside the namespace
    // declarations as well as in the attributes.
    ASSERT_EQ(owlExpected.size(), 8u);
    EXPECT_EQ(ourStatements(MoreRecords::rdfXMLTriples(span(owl), "onto.owl")), owlExpected);
}

TEST(ScienceRecordPeers, Lv2TurtleFilesMatchRapper) {
    if (!fs::exists(rapper) || !fs::exists("/usr/lib/lv2"))
        GTEST_SKIP() << "raptor2-utils or lv2-dev is not installed";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator("/usr/lib/lv2"))
        if (entry.path().extension() == ".ttl")
            files.push_back(entry.path());
    // The loop takes files by position, so without a fixed order the sample could differ between
    // machines.
    std::sort(files.begin(), files.end());
    // Every third file keeps the run short; the sample still spans every kind of file the package has.
    std::size_t checked = 0;
    // Takes positions 0, 3, 6 and so on, so at least 31 files are needed to pass the lower bound
    // of more than 10 checked.
    for (std::size_t i = 0; i < files.size(); i += 3) {
        const fs::path& file = files[i];
        SCOPED_TRACE(file.string());
        ++checked;
        const auto peer = output(rapper, {"-q", "-i", "turtle", "-o", "ntriples", file.string()});
        ASSERT_TRUE(peer);
        // Terms made of absolute IRIs only: blank nodes, relative IRIs and literals with escapes differ by design.
        auto expected = peerStatements(*peer, false);
        // Literals are removed from both sides in the same way. Indexing the third term is in
        // bounds because both functions insert only statements of three terms.
        std::erase_if(expected, [](const auto& s) { return s[2].starts_with("\""); });
        auto ours = ourStatements(MoreRecords::turtleTriples(TestSupport::readFile(file), "x.ttl"));
        std::erase_if(ours, [](const auto& s) { return s[2].starts_with("\""); });
        EXPECT_EQ(ours, expected);
    }
    EXPECT_GT(checked, 10u);
}

} // namespace

} // namespace ScienceRecordPeersTestsFile
