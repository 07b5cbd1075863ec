/*
 * Publishes staged export files into real temporary folders and checks the resulting names, bytes
 * and leftovers, together with the sentences of refusals. A typical test stages files whose bytes
 * identify them, publishes them through a BakeResult or directly by path, then reads the
 * destination back. The fixtures supply the folders and staging, and the helpers collect names and
 * contents or start two publishers together. Copying must leave the staged files readable, while
 * moving must give them up and restore them on rollback. Predictions have to be taken before
 * publishing, because publishing occupies the names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ExportPublisher.h"
#include "TestSupport.h"

namespace ExportPublisherTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
namespace EP = KilnhouseCore::ExportPublisher;
using Names = std::vector<std::string>;

namespace {

// The two spellings look alike on screen but differ as bytes, five here against six below, so a
// bytewise comparison of names would treat them as different files.
const std::string nfc = "caf\xC3\xA9";  // café, precomposed
const std::string nfd = "cafe\xCC\x81"; // café, decomposed

// Bound to BakeError, so the tests can compare a refusal's exact sentence. Failures reported by
// the file system are checked apart from these, with EXPECT_THROW.
const auto sentenceOf = &TestSupport::sentenceOf<BakeError>;

// Keeps order and duplicates, unlike the fixture's listing, because the tests compare names
// position by position with the staged files.
Names filenames(const std::vector<fs::path>& paths) {
    Names names;
    for (const fs::path& path : paths)
        names.push_back(path.filename().string());
    return names;
}

// Both sides' staged files published into one folder at the same moment, one thread each.
std::array<std::vector<EP::TrackedCopy>, 2> publishAtOnce(const std::vector<fs::path> (&staged)[2],
                                                          const fs::path& destination, EP::Staged mode) {
    // Each thread writes only the slot of its own side, so the array needs no lock. Slot i keeps
    // the result for staged[i], which lets callers match copies to sources.
    std::array<std::vector<EP::TrackedCopy>, 2> copies;
    // Holds both threads until the second has arrived. Without it the first publisher could finish
    // before the second thread had even started, and the two would hardly ever compete for a name.
    std::latch start(2);
    std::vector<std::thread> publishers;
    for (int side = 0; side < 2; ++side)
        publishers.emplace_back([&, side] {
            start.arrive_and_wait();
            copies[side] = EP::publishTracked(staged[side], destination, mode);
        });
    // The lambdas refer to locals of this function, so both threads must have ended before it
    // returns.
    for (std::thread& publisher : publishers)
        publisher.join();
    return copies;
}

// The contents of every file in the folder.
std::multiset<std::string> contentsOf(const fs::path& folder) {
    // Names are left out because a race decides which side gets which number. A multiset still
    // counts equal contents separately, so a lost file shows up even if another holds the same
    // bytes.
    std::multiset<std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder))
        contents.insert(TestSupport::readFile(entry.path()));
    return contents;
}

} // namespace

// Gives a test its own temporary root with helpers to create folders, stage traceable files and
// list a folder. The paths it hands out lie below that root, so sources and destinations share a
// parent folder.
class ExportPublisherFiles : public ::testing::Test {
  protected:
    // Folders that already exist are accepted, so a test may ask for the same name repeatedly.
    fs::path folder(const std::string& name) {
        fs::create_directories(root / name);
        return root / name;
    }

    // A staged file whose bytes name it, so every copy can be traced to its source.
    fs::path stage(const std::string& name, const std::string& subfolder = "Staging") {
        // The path depends on name and subfolder alone: staging the same pair again rewrites the
        // same file. Two files of one name therefore need different subfolders, as in "bytes of
        // S7/p.png" and "bytes of S8/p.png".
        const fs::path path = folder(subfolder) / name;
        temporary.write(path, "bytes of " + subfolder + "/" + name);
        return path;
    }

    // Looks at one level only and reports names exactly as stored. Comparing the whole set also
    // reveals leftovers, not just missing files.
    std::set<std::string> listing(const fs::path& place) {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(place))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Must stay declared before root, since members are initialised in declaration order and root
    // is read from this one.
    const TestSupport::TemporaryFolder temporary;
    const fs::path root = temporary.path();
};

using ExportPublisherRace = ExportPublisherFiles;

// Runs each case through the prediction and then through the real publication, which must agree on
// the same names. The folder is filled first, so both see the same taken names.
TEST_F(ExportPublisherFiles, FreeNamesBesideTheOriginals) {
    struct Case {
        std::string what;
        Names existing;
        Names staged;
        Names published;
    };
    // Taken names are compared without regard to case or composition, but the published name keeps
    // the staged spelling. With x.png, x-2.png and X-3.PNG taken, x.png becomes x-4.png, the first
    // free number, although x-5.png exists. Beside A.PNG, a.png becomes a-2.png; the staged
    // a-2.png then finds its name gone and becomes a-2-2.png. For ".tar.gz" nothing would remain
    // before the double extension, so the number goes before the last one.
    const std::vector<Case> cases = {
        {"free name", {}, {"report.pdf"}, {"report.pdf"}},
        {"taken name", {"report.pdf"}, {"report.pdf"}, {"report-2.pdf"}},
        {"keys ignore case", {"REPORT.pdf"}, {"report.pdf"}, {"report-2.pdf"}},
        {"keys fold case fully",
         {"STRASSE.txt"},
         {"stra\xC3\x9F"
          "e.txt"},
         {"stra\xC3\x9F"
          "e-2.txt"}},
        {"keys ignore composition", {nfd + ".txt"}, {nfc + ".txt"}, {nfc + "-2.txt"}},
        {"earlier copies count as taken", {"A.PNG"}, {"a.png", "a-2.png"}, {"a-2.png", "a-2-2.png"}},
        {"numbers continue past gaps", {"x.png", "x-2.png", "X-3.PNG", "x-5.png"}, {"x.png"}, {"x-4.png"}},
        {"a compressed tar is numbered before its whole extension",
         {"archive.tar.gz"},
         {"archive.tar.gz"},
         {"archive-2.tar.gz"}},
        {"whatever the case", {"Logs.TAR.BZ2"}, {"logs.tar.bz2"}, {"logs-2.tar.bz2"}},
        {"xz and zstd tars", {"a.tar.xz", "b.tar.zst"}, {"a.tar.xz", "b.tar.zst"}, {"a-2.tar.xz", "b-2.tar.zst"}},
        {"outputs whose extension has a dot",
         {"api.d.ts", "model.schema.json"},
         {"api.d.ts", "model.schema.json"},
         {"api-2.d.ts", "model-2.schema.json"}},
        {"other dotted names move only the last extension",
         {"notes.v2.txt", "photo.gz"},
         {"notes.v2.txt", "photo.gz"},
         {"notes.v2-2.txt", "photo-2.gz"}},
        {"a name that is only a tar extension", {".tar.gz"}, {".tar.gz"}, {".tar-2.gz"}},
        {"no extension", {"README"}, {"README"}, {"README-2"}},
        {"a leading dot is no extension", {".env"}, {".env"}, {".env-2"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string tag = std::to_string(++round);
        const fs::path destination = folder("Dest" + tag);
        for (const std::string& name : c.existing)
            temporary.write(destination / name, "existing");
        // The result's directory stays unset, so its files are copied and remain staged. The
        // comparison of bytes after publishing depends on that.
        BakeResult result;
        BakePlan plan;
        for (std::size_t i = 0; i < c.staged.size(); ++i) {
            // A subfolder for each round and index gives each staged file distinct bytes, so a
            // mix-up between two copies would be noticed. The 0 is the index of the source in
            // inputs.
            result.items.push_back({stage(c.staged[i], "Staging" + tag + "-" + std::to_string(i)), 0});
            plan.outputs.push_back({0, std::nullopt, c.staged[i]});
        }
        // source.bin is never created; the source path serves to name the destination folder.
        const std::vector<fs::path> inputs = {destination / "source.bin"};
        // Has to run before publish, which would itself occupy the predicted names and push the
        // numbers on.
        EXPECT_EQ(EP::predictedNames(plan, inputs), c.published) << c.what;

        const std::vector<fs::path> copies = EP::publish(result, inputs);
        EXPECT_EQ(filenames(copies), c.published) << c.what;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            EXPECT_EQ(copies[i].parent_path(), destination) << c.what;
            EXPECT_EQ(TestSupport::readFile(copies[i]), TestSupport::readFile(result.items[i].url)) << c.what;
        }
        for (const std::string& name : c.existing)
            EXPECT_EQ(TestSupport::readFile(destination / name), "existing") << c.what;
    }
}

// Numbering a name that is already near 255 bytes must shorten its stem, never its extension, and
// must not split a UTF-8 character.
TEST_F(ExportPublisherFiles, LongNamesLoseWholeCharactersOfTheStem) {
    const std::string e = "\xC3\xA9";
    std::string accented;
    for (int i = 0; i < 125; ++i)
        accented += e;
    struct Case {
        std::string staged;
        std::string second;
    };
    // The suffix "-2" and ".png" take 6 bytes, leaving 249 for the stem. The first case uses them
    // all: 249 + 6 = 255. The accented stem is 250 bytes of two-byte characters, so cutting at 249
    // would halve one; it stops at 248 and the name has 254 bytes. Without an extension, 253 + 2
    // gives 255.
    const std::vector<Case> cases = {
        {std::string(251, 'a') + ".png", std::string(249, 'a') + "-2.png"},
        {accented + ".png", accented.substr(0, 248) + "-2.png"},
        {std::string(255, 'n'), std::string(253, 'n') + "-2"},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Checks the table itself: a staged name above 255 bytes could not be created on common
        // file systems, and the case would fail before reaching the publisher.
        ASSERT_LE(c.staged.size(), 255u);
        const std::string tag = std::to_string(++round);
        const fs::path destination = folder("Dest" + tag);
        const fs::path staged = stage(c.staged, "Staging" + tag);
        // The same staged file is published twice, which works because the default mode leaves it
        // in place. The first call takes the full name, and the second has to shorten it.
        EXPECT_EQ(filenames({EP::publishTracked(std::vector{staged}, destination).at(0).url}),
                  Names{c.staged});
        EXPECT_EQ(filenames({EP::publishTracked(std::vector{staged}, destination).at(0).url}),
                  Names{c.second});
    }
}

TEST_F(ExportPublisherFiles, EachFileGoesBesideItsOwnSource) {
    const fs::path a = folder("A");
    const fs::path b = folder("B");
    const std::vector<fs::path> inputs = {a / "one.jpg", b / "two.jpg", a / "three.jpg"};
    BakeResult result;
    // Indexes 0 and 2 lead to folder A and 1 to B. An item without an index, or with one outside
    // the three inputs such as 7 or -1, goes beside the first input, again A.
    result.items = {{stage("one.png", "S1"), 0},    {stage("two.png", "S2"), 1},
                    {stage("three.png", "S3"), 2},  {stage("combined.pdf", "S4"), std::nullopt},
                    {stage("beyond.png", "S5"), 7}, {stage("negative.png", "S6"), -1}};
    const std::vector<fs::path> copies = EP::publish(result, inputs);
    // Groups keep the order of their first item; within a group, staging order.
    EXPECT_EQ(copies, (std::vector<fs::path>{a / "one.png", a / "three.png", a / "combined.pdf",
                                             a / "beyond.png", a / "negative.png", b / "two.png"}));
    EXPECT_EQ(TestSupport::readFile(b / "two.png"), "bytes of S2/two.png");

    // Two spellings of one folder are one group.
    const std::vector<fs::path> spellings = {root / "A" / "." / "x.jpg", root / "B" / ".." / "A" / "y.jpg"};
    BakeResult twoSpellings;
    twoSpellings.items = {{stage("p.png", "S7"), 0}, {stage("p.png", "S8"), 1}};
    // Paths compare by their components, so this also requires the returned paths to use the plain
    // spelling of the folder, without "." or "..". Being one group, the second p.png sees the
    // first and becomes p-2.png.
    EXPECT_EQ(EP::publish(twoSpellings, spellings), (std::vector<fs::path>{a / "p.png", a / "p-2.png"}));

    // Without inputs there is no folder to fall back on, so items that still carry indexes are
    // refused rather than published elsewhere.
    EXPECT_EQ(sentenceOf([&] { EP::publish(result, {}); }), "There are no source files.");
}

TEST_F(ExportPublisherFiles, ChunksOfAHundred) {
    const fs::path destination = folder("Dest");
    BakeResult result;
    // With at most 100 files in a call, 250 items need three calls of 100, 100 and 50. The results
    // must come back joined in staging order, ending with f249.txt.
    for (int i = 0; i < 250; ++i)
        result.items.push_back({stage("f" + std::to_string(i) + ".txt"), 0});
    const std::vector<fs::path> inputs = {destination / "source.bin"};
    const std::vector<fs::path> copies = EP::publish(result, inputs);
    ASSERT_EQ(copies.size(), 250u);
    EXPECT_EQ(copies.back(), destination / "f249.txt");
    EXPECT_EQ(listing(destination).size(), 250u);

    // A failure in the third call takes back the copies of the first two as well.
    const fs::path second = folder("Second");
    fs::create_symlink(result.items.back().url, root / "Staging" / "link.txt");
    // Item 249 lies in the last group, 200 to 249, so two full hundreds are already in the new
    // folder when the link is refused.
    result.items.back().url = root / "Staging" / "link.txt";
    EXPECT_EQ(sentenceOf([&] { EP::publish(result, std::vector{second / "source.bin"}); }),
              "link.txt is not a regular export file.");
    EXPECT_TRUE(listing(second).empty());

    // The same valid file 101 times: the count alone causes the refusal, one above the limit.
    std::vector<fs::path> tooMany(101, stage("one.txt"));
    EXPECT_EQ(sentenceOf([&] { EP::publishTracked(tooMany, destination); }),
              "Publish at most 100 files at a time.");
    // An empty list is no error and yields an empty result.
    EXPECT_TRUE(EP::publishTracked({}, destination).empty());
}

// Pairs a valid file with an unusable one, valid first, so a refusal has something to take back.
// The destination must end up as it was, whichever mode was used.
TEST_F(ExportPublisherFiles, RefusalsTakeBackTheCopiesOfTheCall) {
    const fs::path destination = folder("Dest");
    // Belongs to no publication, so it shows that taking back removes the call's own files and not
    // whatever else is in the folder.
    temporary.write(destination / "kept.txt", "kept");
    const fs::path good = stage("good.png");
    const fs::path staging = root / "Staging";
    fs::create_symlink(good, staging / "link.png");
    // A folder is refused whether it has no extension or one of these two. A folder ending in .key
    // is accepted as a document package in a later test, so the extension decides.
    fs::create_directory(staging / "plain");
    fs::create_directory(staging / "Tool.app");
    fs::create_directory(staging / "Old.keynote");
    // The literal is split because a hex escape takes in all hex digits that follow: "\x01b" would
    // be a single escape and the letter b would be lost.
    const fs::path control = stage("a\x01"
                                   "b.png");
    const fs::path invisible = stage("a\xE2\x80\x8E"
                                     "b.png"); // a left-to-right mark (Cf)
    const fs::path backslash = stage("a\\b.png");
    // One character apart, at the limit: an extension of 240 characters is refused and one of 239
    // is published below. Both whole names stay under 255 bytes, so the files themselves can be
    // created.
    const fs::path longExtension = stage("x." + std::string(240, 'e'));
    const fs::path longestExtension = stage("y." + std::string(239, 'e'));

    struct Case {
        fs::path file;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"relative/good.png", "Only local export files can be published."},
        {staging / "link.png", "link.png is not a regular export file."},
        {staging / "plain", "plain is not a regular export file."},
        {staging / "Tool.app", "Tool.app is not a regular export file."},
        {staging / "Old.keynote", "Old.keynote is not a regular export file."},
        {control, "An export has an unusable filename."},
        {invisible, "An export has an unusable filename."},
        {backslash, "An export has an unusable filename."},
        {longExtension, "An export file extension is too long."},
    };
    // Moved or copied: the same refusals, and every item back in its staged place.
    for (const EP::Staged mode : {EP::Staged::copied, EP::Staged::moved}) {
        for (const Case& c : cases) {
            EXPECT_EQ(sentenceOf([&] {
                          EP::publishTracked(std::vector{good, c.file}, destination, mode);
                      }),
                      c.sentence)
                << c.file;
            EXPECT_EQ(listing(destination), std::set<std::string>{"kept.txt"}) << c.file;
            // Matters most in moved mode, where the good file may have left staging before the
            // refusal. The next case also needs it back in place.
            EXPECT_EQ(TestSupport::readFile(good), "bytes of Staging/good.png") << c.file;
            // A relative path would be looked up from the current directory, so it is left out.
            // symlink_status examines the link itself instead of its target.
            if (c.file.is_absolute()) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(c.file))) << c.file;
            }
        }
        // A missing file surfaces as a file system error rather than a refusal with a sentence,
        // yet the call's files are taken back just the same.
        EXPECT_THROW(EP::publishTracked(std::vector{good, staging / "missing.png"}, destination, mode),
                     fs::filesystem_error);
        EXPECT_EQ(listing(destination), std::set<std::string>{"kept.txt"});
    }
    EXPECT_TRUE(fs::is_symlink(staging / "link.png"));
    EXPECT_EQ(filenames({EP::publishTracked(std::vector{longestExtension}, destination).at(0).url}),
              Names{longestExtension.filename().string()});

    // The link leads to a perfectly usable folder, so its refusal can only come from being a link.
    fs::create_directory_symlink(destination, root / "LinkedDest");
    const std::vector<std::pair<fs::path, std::string>> folders = {
        {"relative", "Choose a local destination folder."},
        {destination / "kept.txt", "Choose an existing folder rather than a file or symbolic link."},
        {root / "LinkedDest", "Choose an existing folder rather than a file or symbolic link."},
    };
    // Each refused place receives a valid file, so the sentence must concern the destination.
    for (const auto& [place, sentence] : folders)
        EXPECT_EQ(sentenceOf([&] { EP::publishTracked(std::vector{good}, place); }), sentence) << place;
    // A folder that doesn't exist is reported by the file system error, unlike an existing path of
    // the wrong kind.
    EXPECT_THROW(EP::publishTracked(std::vector{good}, root / "missing"), fs::filesystem_error);
}

TEST_F(ExportPublisherFiles, DocumentPackagesAreCopiedWhole) {
    // A folder ending in .key counts as one document, to be published as a unit with its
    // subfolders.
    const fs::path deck = root / "Staging" / "Deck.key";
    fs::create_directories(deck / "Data");
    temporary.write(deck / "Index.zip", "index");
    temporary.write(deck / "Data" / "image.png", "picture");
    // Only the text of the link is compared later, so the target need not exist on the machine
    // running the test.
    fs::create_symlink("/etc/hostname", deck / "outside");
    const fs::path destination = folder("Dest");
    // A plain file in other case takes the package's name, so Deck.key has to become Deck-2.key.
    temporary.write(destination / "deck.KEY", "an older file");

    const std::vector<EP::TrackedCopy> copies = EP::publishTracked(std::vector{deck}, destination);
    ASSERT_EQ(copies.size(), 1u);
    const fs::path copy = destination / "Deck-2.key";
    EXPECT_EQ(copies[0].url, copy);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(copy)));
    EXPECT_EQ(TestSupport::readFile(copy / "Index.zip"), "index");
    EXPECT_EQ(TestSupport::readFile(copy / "Data" / "image.png"), "picture");
    // A link inside the package stays a link; what it points to is not copied.
    EXPECT_TRUE(fs::is_symlink(copy / "outside"));
    EXPECT_EQ(fs::read_symlink(copy / "outside"), "/etc/hostname");

    // Undoes the whole tree, not just an empty folder. It also frees Deck-2.key, which the move
    // below expects to get again.
    EP::rollback(copies);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    EXPECT_EQ(TestSupport::readFile(destination / "deck.KEY"), "an older file");

    // Moved, the package goes whole under the same free name, and back on rollback.
    const std::vector<EP::TrackedCopy> moves =
        EP::publishTracked(std::vector{deck}, destination, EP::Staged::moved);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].url, copy);
    // The staged path is remembered in the result, which is what lets rollback return the package
    // instead of deleting it.
    EXPECT_EQ(moves[0].movedFrom, deck);
    EXPECT_EQ(TestSupport::readFile(copy / "Data" / "image.png"), "picture");
    EXPECT_FALSE(fs::exists(fs::symlink_status(deck)));
    EP::rollback(moves);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    EXPECT_EQ(TestSupport::readFile(deck / "Index.zip"), "index");
}

TEST_F(ExportPublisherFiles, RollbackKeepsWhatReplacedACopy) {
    const fs::path destination = folder("Dest");
    const std::vector<EP::TrackedCopy> copies =
        EP::publishTracked(std::vector{stage("a.png"), stage("b.png"), stage("c.png")}, destination);
    ASSERT_EQ(copies.size(), 3u);
    // Rollback leaves alone a copy whose identity is unknown, so without identifiers the test
    // would say nothing about b.png being removed.
    for (const EP::TrackedCopy& copy : copies)
        ASSERT_TRUE(copy.identifier.has_value());

    // Renamed over the copy, so the replacement surely has an identity of its own.
    temporary.write(destination / ".replacement", "someone else's file");
    // The path stays the same while the file behind it changes, so a rollback going by name alone
    // would delete someone else's file.
    fs::rename(destination / ".replacement", destination / "a.png");
    std::vector<EP::TrackedCopy> publication = copies;
    publication[2].identifier.reset(); // unknown identity: left alone
    EP::rollback(publication);
    // a.png stays because its identity no longer matches, c.png because its identity was cleared,
    // and b.png is gone because it is still the recorded copy.
    EXPECT_EQ(listing(destination), (std::set<std::string>{"a.png", "c.png"}));
    EXPECT_EQ(TestSupport::readFile(destination / "a.png"), "someone else's file");
}

TEST_F(ExportPublisherFiles, NoFreeNameAfterAThousandAttempts) {
    const fs::path destination = folder("Dest");
    temporary.write(destination / "report.pdf", "taken");
    // Together with report.pdf, the numbers 2 to 1000 occupy exactly the 1000 names that are
    // tried.
    for (int n = 2; n <= 1000; ++n)
        temporary.write(destination / ("report-" + std::to_string(n) + ".pdf"), "taken");
    const fs::path first = stage("first.png");
    EXPECT_EQ(sentenceOf([&] {
                  EP::publishTracked(std::vector{first, stage("report.pdf")}, destination);
              }),
              "Could not find a free export name after 1000 attempts.");
    // first.png had a free name and came first in the call, so its absence shows that it was taken
    // back.
    EXPECT_FALSE(fs::exists(destination / "first.png"));

    // Prediction doesn't fail where publishing does: with the attempts used up it returns the
    // planned name unchanged.
    BakePlan plan;
    plan.outputs = {{0, std::nullopt, "report.pdf"}, {0, std::nullopt, "first.png"}};
    EXPECT_EQ(EP::predictedNames(plan, std::vector{destination / "in.pdf"}),
              (Names{"report.pdf", "first.png"}));
}

TEST_F(ExportPublisherFiles, PredictedNames) {
    BakePlan plan;
    plan.outputs = {
        {0, std::nullopt, "a.png"}, {1, std::nullopt, "a.png"}, {std::nullopt, std::nullopt, "a.png"}};
    // With no inputs there is no folder to check, and the planned names come back as they are,
    // even when they repeat.
    EXPECT_EQ(EP::predictedNames(plan, {}), (Names{"a.png", "a.png", "a.png"}));

    const fs::path a = folder("A");
    temporary.write(a / "A.png", "existing");
    // A.png in folder A takes a.png, so the first output becomes a-2.png. The second looks in the
    // missing folder and keeps a.png. The third has no source, joins folder A and finds both a.png
    // and the predicted a-2.png taken, giving a-3.png.
    const std::vector<fs::path> inputs = {a / "x.jpg", root / "Missing" / "y.jpg"};
    // An unreadable folder counts as empty; outputs without a source go beside the first input.
    EXPECT_EQ(EP::predictedNames(plan, inputs), (Names{"a-2.png", "a.png", "a-3.png"}));
}

// Two publishers racing into one folder with the same names: nothing is lost and nothing overwritten.
TEST_F(ExportPublisherRace, ConcurrentPublishersNeverOverwrite) {
    // Both sides use the same 50 names, so each name is contested, and several rounds give the
    // threads more chances to collide.
    constexpr int filesPerPublisher = 50;
    for (int round = 0; round < 5; ++round) {
        const fs::path destination = folder("Dest" + std::to_string(round));
        std::vector<fs::path> staged[2];
        std::multiset<std::string> sources;
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < filesPerPublisher; ++i) {
                // The side is part of the bytes, so files of one name differ and an overwritten
                // copy would be missing from the multiset compared below.
                staged[side].push_back(
                    stage("f" + std::to_string(i) + ".txt", "Side" + std::to_string(side)));
                sources.insert(TestSupport::readFile(staged[side].back()));
            }
        }
        const auto copies = publishAtOnce(staged, destination, EP::Staged::copied);
        EXPECT_EQ(contentsOf(destination), sources) << "round " << round;
        for (int side = 0; side < 2; ++side) {
            ASSERT_EQ(copies[side].size(), static_cast<std::size_t>(filesPerPublisher));
            for (int i = 0; i < filesPerPublisher; ++i)
                EXPECT_EQ(TestSupport::readFile(copies[side][i].url), TestSupport::readFile(staged[side][i]))
                    << copies[side][i].url;
        }
        // Copying left the staged files behind; clearing them lets the next round stage afresh.
        fs::remove_all(root / "Side0");
        fs::remove_all(root / "Side1");
    }
}

namespace {

// A fresh folder on another volume than the temporary folder (the shared-memory file system), or
// none when there is no such volume here.
class OtherVolumeFolder {
  public:
    // Leaves the path empty if either lookup fails or both places have the same device number. The
    // device numbers are read only after both lookups have succeeded.
    explicit OtherVolumeFolder(const fs::path& near) {
        struct stat shm {
        }, here{};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(near.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
            return;
        // mkdtemp replaces the six X characters in this buffer and creates the folder, so the
        // string must be writable and is kept as the path only on success.
        std::string pattern = "/dev/shm/calyxa-test-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    // Takes the overload with an error code, because an exception leaving a destructor would end
    // the test program.
    ~OtherVolumeFolder() {
        std::error_code ignored;
        if (path_)
            fs::remove_all(*path_, ignored);
    }
    // A copy would own the same folder, and whichever was destroyed first would remove it from
    // under the other.
    OtherVolumeFolder(const OtherVolumeFolder&) = delete;
    OtherVolumeFolder& operator=(const OtherVolumeFolder&) = delete;

    const std::optional<fs::path>& path() const { return path_; }

  private:
    std::optional<fs::path> path_;
};

// Starts 0, 131, 11, since 262 % 251 is 11. The first term alone would repeat every 251 bytes;
// adding i / 4099 shifts the pattern as it goes on, so a block copied to the wrong offset is
// likely to show.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    return bytes;
}

} // namespace

// Adds results that have a staging folder of their own, laid out as Bake-N/Files. With that
// directory set and the files below it, publish may move them instead of copying.
class ExportPublisherMoves : public ExportPublisherFiles {
  protected:
    // A batch's staging folder below `exports` holding the files, as the engine leaves it.
    BakeResult staged(const fs::path& exports,
                      const std::vector<std::pair<std::string, std::string>>& files) {
        BakeResult result;
        // The counter gives each call a new folder, starting at Bake-1, so batches below one
        // exports folder can use the same filenames without meeting.
        result.directory = exports / ("Bake-" + std::to_string(++batches));
        fs::create_directories(result.directory / "Files");
        for (const auto& [name, bytes] : files) {
            const fs::path url = result.directory / "Files" / name;
            TestSupport::writeFile(url, bytes);
            result.items.push_back({url, 0});
            result.outputs.push_back(url);
        }
        return result;
    }

    // Names taken in the destination after the plan predicted them are skipped, never overwritten,
    // and every published file holds exactly the staged bytes.
    void publishesUnderFreeNames(const fs::path& exports, bool sameVolume) {
        struct Case {
            std::string what;
            std::string name;
            std::string bytes;
            Names takenAfterPlanning;
            std::string published;
        };
        // REPORT.PDF and report-2.PDF block the first two candidates despite their case, which
        // leaves report-3.pdf. The large file has 3145733 bytes, five more than three megabytes,
        // so its last block is a partial one.
        const std::vector<Case> cases = {
            {"free name", "notes.txt", "notes", {}, "notes.txt"},
            {"taken after planning", "report.pdf", "%PDF-1.7", {"report.pdf"}, "report-2.pdf"},
            {"taken in another case",
             "report.pdf",
             "%PDF-1.7",
             {"REPORT.PDF", "report-2.PDF"},
             "report-3.pdf"},
            {"empty file", "empty.txt", "", {"empty.txt"}, "empty-2.txt"},
            {"a few megabytes", "big.bin", patterned(3 * 1024 * 1024 + 5), {}, "big.bin"},
        };
        int round = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const fs::path destination = folder("Moves" + std::to_string(++round));
            const std::vector<fs::path> inputs = {destination / "source.bin"};
            BakePlan plan;
            plan.outputs = {{0, std::nullopt, c.name}};
            // Taken while the folder is still empty, so the planned name is predicted. The files
            // written next make that prediction stale, and publish has to look for a free name
            // itself.
            EXPECT_EQ(EP::predictedNames(plan, inputs), Names{c.name});
            for (const std::string& name : c.takenAfterPlanning)
                temporary.write(destination / name, "the user's " + name);

            const BakeResult result = staged(exports, {{c.name, c.bytes}});
            const std::vector<fs::path> published = EP::publish(result, inputs);
            ASSERT_EQ(published, std::vector<fs::path>{destination / c.published});
            EXPECT_EQ(TestSupport::readFile(published[0]), c.bytes);
            for (const std::string& name : c.takenAfterPlanning)
                EXPECT_EQ(TestSupport::readFile(destination / name), "the user's " + name);
            // The full listing also proves that no temporary file is left beside the published
            // one.
            Names expected = c.takenAfterPlanning;
            expected.push_back(c.published);
            EXPECT_EQ(listing(destination), std::set<std::string>(expected.begin(), expected.end()));
            // Moved on one volume; copied across volumes, for the caller to remove with the folder.
            EXPECT_EQ(fs::exists(result.items[0].url), !sameVolume);
            fs::remove_all(result.directory);
        }
    }

    int batches = 0;
};

// The exports folder and the destinations lie below the same temporary root, so the files can be
// moved and must be gone from staging afterwards.
TEST_F(ExportPublisherMoves, OnTheSameVolume) {
    publishesUnderFreeNames(root / "Exports", true);
}

// Only a result whose files all lie below its staging folder gives them up, however the paths are spelt.
TEST_F(ExportPublisherMoves, OnlyFilesBelowTheStagingFolderAreMoved) {
    const fs::path exports = root / "Exports";
    struct Case {
        std::string directory; // below exports
        std::string item;      // below exports
        bool moved;
    };
    // Bake-10 begins with the text Bake-1 but is a neighbour, so whole path components must be
    // compared, not characters. Bake-1/../Bake-10 starts inside the folder and leaves it again. In
    // the last case the directory is the file itself, which is not below itself. "Other" is never
    // created, so its spelling has to work without looking that folder up.
    const std::vector<Case> cases = {
        {"Bake-1", "Bake-1/Files/a.txt", true},
        {"Bake-1/", "Bake-1/Files/a.txt", true},
        {"Bake-1/.", "Bake-1/Files/a.txt", true},
        {"Bake-1", "Bake-1//Files/./a.txt", true},
        {"Bake-1", "Bake-1/Files/../Files/a.txt", true},
        {"Other/../Bake-1", "Bake-1/Files/a.txt", true},
        {"Bake-1", "Bake-10/Files/a.txt", false},
        {"Bake-1", "Bake-1/../Bake-10/Files/a.txt", false},
        {"Bake-1/Files/a.txt", "Bake-1/Files/a.txt", false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.item);
        const fs::path destination = folder("Inside" + std::to_string(++round));
        const fs::path item = exports / c.item;
        // Written through the normalised path; Bake-1 is then created in any case, because the
        // system can follow Bake-1/../Bake-10 only if Bake-1 exists.
        temporary.write(item.lexically_normal(), "staged");
        fs::create_directories(exports / "Bake-1");
        BakeResult result;
        result.directory = exports / c.directory;
        result.items = {{item, 0}};
        result.outputs = {item};
        const std::vector<fs::path> published = EP::publish(result, std::vector{destination / "source.bin"});
        ASSERT_EQ(published, std::vector<fs::path>{destination / "a.txt"});
        EXPECT_EQ(TestSupport::readFile(published[0]), "staged");
        // The file arrives with the right bytes either way; whether the staged one is still there
        // tells a move from a copy.
        EXPECT_EQ(fs::exists(item), !c.moved);
        fs::remove_all(exports);
    }
}

TEST_F(ExportPublisherMoves, FromAnotherVolumeByCopying) {
    // Lives until the test ends, after the files below it have been published and checked.
    // Skipping returns from the test, so the path is read only when there is one.
    const OtherVolumeFolder other(root);
    if (!other.path())
        GTEST_SKIP() << "no second volume here";
    publishesUnderFreeNames(*other.path() / "Exports", false);
}

TEST_F(ExportPublisherMoves, AFailedPublicationPutsEveryFileBack) {
    const fs::path destination = folder("Dest");
    temporary.write(destination / "kept.txt", "kept");
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 150; ++i)
        files.push_back({"f" + std::to_string(i) + ".txt", "bytes " + std::to_string(i)});
    BakeResult result = staged(root / "Exports", files);
    // The last item fails in the second call of a hundred, after the first call's files have moved.
    const fs::path link = result.directory / "Files" / "link.txt";
    // The link also lies below the staging folder, so it doesn't turn the publication into a
    // copying one. Its index is 150, in the second group, which starts at 100.
    fs::create_symlink(result.items.front().url, link);
    result.items.push_back({link, 0});

    EXPECT_EQ(sentenceOf([&] { EP::publish(result, std::vector{destination / "source.bin"}); }),
              "link.txt is not a regular export file.");
    EXPECT_EQ(listing(destination), std::set<std::string>{"kept.txt"});
    // Runs over the 150 real files and leaves out the added link. Comparing bytes by position
    // shows that each file returned to its own place.
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(TestSupport::readFile(result.items[i].url), files[i].second) << files[i].first;

    // A moved file whose staged place was taken meanwhile is removed instead.
    const std::vector<EP::TrackedCopy> copies =
        EP::publishTracked(std::vector{result.items[0].url}, destination, EP::Staged::moved);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].movedFrom, result.items[0].url);
    // With the staged place occupied, putting the file back would overwrite the new one, so both
    // files can't be kept there.
    TestSupport::writeFile(result.items[0].url, "new in staging");
    EP::rollback(copies);
    EXPECT_EQ(listing(destination), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(TestSupport::readFile(result.items[0].url), "new in staging");
}

// Two batches moving files of the same names into one folder at once: nothing lost, nothing overwritten.
TEST_F(ExportPublisherMoves, ConcurrentBatchesNeverOverwrite) {
    constexpr int filesPerBatch = 50;
    for (int round = 0; round < 5; ++round) {
        const fs::path destination = folder("Dest" + std::to_string(round));
        // A third claimant for f0.txt that belongs to neither batch: both must number theirs, and
        // its contents are expected to survive.
        temporary.write(destination / "f0.txt", "the user's");
        std::vector<fs::path> staging[2];
        std::vector<std::string> bytes[2];
        std::multiset<std::string> expected = {"the user's"};
        for (int side = 0; side < 2; ++side) {
            std::vector<std::pair<std::string, std::string>> files;
            for (int i = 0; i < filesPerBatch; ++i) {
                // Remembered here because moving empties the staging folders, so the sources can't
                // be read again afterwards.
                bytes[side].push_back("batch " + std::to_string(side) + " file " + std::to_string(i));
                files.push_back({"f" + std::to_string(i) + ".txt", bytes[side].back()});
                expected.insert(bytes[side].back());
            }
            // The loop binds to a member of the returned result, which keeps the whole temporary
            // alive until the loop ends. Each call opens a new Bake folder, so the rounds need no
            // clearing.
            for (const StagedFile& item : staged(root / "Exports", files).items)
                staging[side].push_back(item.url);
        }
        const auto copies = publishAtOnce(staging, destination, EP::Staged::moved);
        // Expects 101 files: 50 from each batch and the user's own.
        EXPECT_EQ(contentsOf(destination), expected) << "round " << round;
        for (int side = 0; side < 2; ++side) {
            ASSERT_EQ(copies[side].size(), static_cast<std::size_t>(filesPerBatch));
            for (int i = 0; i < filesPerBatch; ++i)
                EXPECT_EQ(TestSupport::readFile(copies[side][i].url), bytes[side][i]) << copies[side][i].url;
        }
    }
}

} // namespace ExportPublisherTestsFile
