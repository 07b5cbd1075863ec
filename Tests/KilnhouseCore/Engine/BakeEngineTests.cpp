/*
 * Runs whole batches through BakeEngine::process on files in a temporary folder and checks the
 * result, the folders left on disk, the error sentence and the reported progress. Fake converters
 * take the place of the real ones through Services::install, so a test decides in `onConvert` or
 * `onRender` what a conversion writes, when it ends and whether it throws. The base fixture covers
 * batches of data files, PDFs and originals. The derived one adds an image fake that is called
 * from several threads and keeps its records under a mutex. Handlers have to be set before the
 * batch starts, because the engine calls them while process runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <sched.h>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/ExportPublisher.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "JobTestSupport.h"
#include "TestSupport.h"

namespace BakeEngineTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
using TestSupport::pdfBytes;
using TestSupport::TemporaryFolder;

namespace {

// Stands in for the data converters: each conversion runs `onConvert`, by default writing the target.
struct FakeData : DataServices {
    std::function<void(const SourceInfo&, const Path&, const ConversionContext&)> onConvert =
        [](const SourceInfo&, const Path& target, const ConversionContext&) { std::ofstream(target) << "{}"; };
    // Drops the format, because the engine has already put the right extension on `target`; tests
    // tell outputs apart by name.
    void convert(const SourceInfo& source, const Path& target, OutputFormat, const ConversionContext& context) override {
        onConvert(source, target, context);
    }
};

using JobTestSupport::Progress;

// The test framework builds a new fixture object for each test, so folders, fakes and handlers
// never carry over from one test to the next.
class BakeEngineBatch : public ::testing::Test {
  protected:
    // The raw pointer is taken before the move, which hands ownership to Services and leaves
    // `fake` empty. Tests use `data` to swap the handler afterwards.
    void SetUp() override {
        auto fake = std::make_unique<FakeData>();
        data = fake.get();
        Services::install(std::move(fake));
    }
    // The typed empty pointer says which kind of service is being replaced; a bare nullptr would
    // not name one.
    void TearDown() override { Services::install(std::unique_ptr<DataServices>{}); }

    // Returns the paths in the order of the list, so an index into it is also the sourceIndex
    // expected in the result.
    std::vector<fs::path> files(std::initializer_list<std::pair<const char*, std::string>> named) const {
        std::vector<fs::path> paths;
        for (const auto& [name, bytes] : named)
            paths.push_back(folder.write(name, bytes));
        return paths;
    }
    fs::path root() const { return folder / "exports"; }
    // Looks at the name prefix alone, so a finished batch counts as well as an abandoned one. It
    // is meaningful after a failed run, or once the test has removed the result's own directory.
    // The early return is needed because iterating over a folder that doesn't exist throws, and a
    // batch refused early may never have created the root.
    bool stagingLeft() const {
        if (!fs::exists(root()))
            return false;
        for (const auto& entry : fs::directory_iterator(root()))
            if (entry.path().filename().string().starts_with("Bake-"))
                return true;
        return false;
    }
    // Returns the sentence of the BakeError that the batch ends with. The default argument is
    // evaluated anew on each call, so a job cancelled in one run can't affect the next.
    std::string failure(std::span<const fs::path> inputs, const BakeOptions& options, const fs::path& outputRoot,
                        const std::shared_ptr<BakeJob>& job = std::make_shared<BakeJob>()) const {
        return TestSupport::sentenceOf<BakeError>(
            [&] { BakeEngine::process(inputs, options, outputRoot, job); });
    }

    TemporaryFolder folder;
    // Not owned: the object belongs to Services from SetUp on.
    FakeData* data = nullptr;
};

BakeOptions withFormat(OutputFormat format) {
    BakeOptions options;
    options.format = format;
    return options;
}

} // namespace

// The first case breaks both the quality and the resolution and expects the quality sentence,
// which pins the order of the two checks. NaN has its own case because every ordered comparison
// with it is false, so a test for "too low or too high" would let it through. The prefix "
// .hidden" shows that a leading space doesn't hide the dot.
TEST_F(BakeEngineBatch, ChecksComeInTheirOrder) {
    const auto one = files({{"a.json", "{}"}});
    struct Case {
        std::function<void(BakeOptions&)> change;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {[](BakeOptions& o) { o.jpegQuality = 2.0; o.pdfDPI = 1300; }, "Quality must be between 10% and 100%."},
        {[](BakeOptions& o) { o.jpegQuality = std::nan(""); }, "Quality must be between 10% and 100%."},
        {[](BakeOptions& o) { o.pdfDPI = 35; }, "Choose a resolution between 36 and 1200 DPI."},
        {[](BakeOptions& o) { o.frameRate = 61; }, "Choose a frame rate between 1 and 60 per second."},
        {[](BakeOptions& o) { o.maxPixelSize = 8193; }, "Choose a longest side between 1 and 8192 pixels."},
        {[](BakeOptions& o) { o.renamePrefix = "a/b"; },
         "The rename prefix cannot contain path separators, colons, or control characters."},
        {[](BakeOptions& o) { o.renamePrefix = "a:b"; },
         "The rename prefix cannot contain path separators, colons, or control characters."},
        {[](BakeOptions& o) { o.renamePrefix = "a\x01"; },
         "The rename prefix cannot contain path separators, colons, or control characters."},
        {[](BakeOptions& o) { o.renamePrefix = " .hidden"; },
         "Use a prefix under 161 UTF-8 bytes that does not begin with a dot."},
        {[](BakeOptions& o) { o.renamePrefix = ".."; },
         "Use a prefix under 161 UTF-8 bytes that does not begin with a dot."},
        {[](BakeOptions& o) { o.renamePrefix = std::string(161, 'p'); },
         "Use a prefix under 161 UTF-8 bytes that does not begin with a dot."},
    };
    for (const Case& c : cases) {
        // Starts from fresh options for each case, so that one broken value can't answer for the
        // next.
        BakeOptions options = withFormat(OutputFormat::json);
        c.change(options);
        EXPECT_EQ(failure(one, options, root()), c.sentence);
    }
    EXPECT_EQ(failure({}, withFormat(OutputFormat::json), root()), "Add between 1 and 10,000 files per batch.");
    // One path more than the limit of 10,000, and none of them exists: the count has to be refused
    // before any file is looked at.
    const std::vector<fs::path> tooMany(10001, folder / "missing.json");
    EXPECT_EQ(failure(tooMany, withFormat(OutputFormat::json), root()), "Add between 1 and 10,000 files per batch.");
    const std::vector<fs::path> web = {"https://example.com/a.json"};
    // Input and output root are both unusable here, and the sentence about the input wins. The
    // next check repeats the same root with a good input to reach the sentence about the folder.
    EXPECT_EQ(failure(web, withFormat(OutputFormat::json), "relative/root"), "Only local files can be baked.");
    EXPECT_EQ(failure(one, withFormat(OutputFormat::json), "relative/root"), "Choose a local output folder.");
    EXPECT_FALSE(stagingLeft());
}

TEST_F(BakeEngineBatch, OnlyRegularFilesWithinTheSizeLimit) {
    fs::create_directory(folder / "folder.json");
    // The link points to a perfectly regular file, so the refusal shows that the link itself is
    // judged and not its target.
    fs::create_symlink(folder.write("target.json", "{}"), folder / "link.json");
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {folder / "folder.json", "folder.json is not a regular file. Add files rather than folders or symbolic links."},
        {folder / "link.json", "link.json is not a regular file. Add files rather than folders or symbolic links."},
    };
    for (const auto& [input, sentence] : refused)
        EXPECT_EQ(failure(std::vector<fs::path>{input}, withFormat(OutputFormat::json), root()), sentence);

    // Sparse files: the size is what counts, nothing is read.
    const fs::path exact = folder / "exact.bin";
    const fs::path over = folder / "over.bin";
    TestSupport::writeFile(exact, "");
    TestSupport::writeFile(over, "");
    // 512 × 1024 × 1024 = 536,870,912 bytes is the largest size let through; the other file is one
    // byte longer.
    fs::resize_file(exact, 536870912);
    fs::resize_file(over, 536870913);
    EXPECT_EQ(failure(std::vector<fs::path>{over}, withFormat(OutputFormat::json), root()),
              "over.bin exceeds the 512 MB file limit.");
    // Exactly the limit passes the size check and meets the route check that follows it.
    EXPECT_EQ(failure(std::vector<fs::path>{exact}, withFormat(OutputFormat::json), root()).find("exceeds"),
              std::string::npos);
    EXPECT_FALSE(stagingLeft());
}

// With two inputs there are two units of progress: 0 at the start, 1/2 = 0.5 after the first and
// 2/2 = 1.0 after the second. The Work folder has to be gone from a finished batch, since its
// presence is what marks a staging folder as abandoned.
TEST_F(BakeEngineBatch, ConvertsEachSourceAndCountsProgress) {
    Progress progress;
    const auto inputs = files({{"a.json", "{}"}, {"b.json", "[]"}});
    const BakeResult result = BakeEngine::process(inputs, withFormat(OutputFormat::yaml), root(), progress.job());
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].url, result.directory / "Files" / "a.yaml");
    EXPECT_EQ(result.items[1].sourceIndex, 1);
    EXPECT_EQ(result.outputs, result.files());
    EXPECT_TRUE(fs::exists(result.directory / "Files"));
    EXPECT_FALSE(fs::exists(result.directory / "Work"));
    EXPECT_TRUE(result.directory.filename().string().starts_with("Bake-"));
    EXPECT_EQ(progress.values, (std::vector<double>{0, 0.5, 1.0}));
}

// A run killed mid-conversion leaves its staging folder with its Work folder in it; the next start
// removes it unless a running batch holds it. Finished batches, which the managed destination keeps,
// stay.
TEST_F(BakeEngineBatch, StagingLeftByAnEndedRunGoesAtTheNextStart) {
    // Four folders, each with a different reason to go or stay. ENDED has a Work folder and no
    // lock, so it goes. KEPT has no Work folder, RUNNING has one but is locked below, and Other
    // has one but lacks the "Bake-" prefix, so these three stay.
    folder.write("exports/Bake-ENDED/Work/partial.tar", "x");
    folder.write("exports/Bake-ENDED/Files/a.yaml", "x");
    folder.write("exports/Bake-KEPT/Files/a.yaml", "{}");
    folder.write("exports/Bake-RUNNING/Work/partial", "x");
    folder.write("exports/Other/Work/mine", "x");
    // Tries to take an exclusive lock on a folder without waiting. Returns the descriptor, which
    // keeps the lock until it is closed, or -1 if the folder can't be opened or is already locked.
    // flock ties the lock to the open file description, so two separate opens conflict even inside
    // one process; that lets this test play both the running batch and its observer.
    const auto held = [](const fs::path& staging) {
        const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    };
    const int running = held(root() / "Bake-RUNNING");
    // Without this lock the check on RUNNING below would mean nothing, so the test stops here if
    // it wasn't obtained.
    ASSERT_GE(running, 0);
    bool heldWhileConverting = false;
    // Runs in the middle of the batch. The parent of the Work folder is the staging folder, and
    // failing to lock it shows that the batch holds the lock itself during conversion. A lock that
    // is obtained after all is given back at once.
    data->onConvert = [&](const SourceInfo&, const Path& target, const ConversionContext& context) {
        const int fd = held(context.work.parent_path());
        heldWhileConverting = fd < 0;
        if (fd >= 0)
            ::close(fd);
        std::ofstream(target) << "{}";
    };
    // The cleanup happens inside this call, so the descriptor for RUNNING must stay open until it
    // returns.
    BakeEngine::process(files({{"a.json", "{}"}}), withFormat(OutputFormat::yaml), root(), std::make_shared<BakeJob>());
    ::close(running);
    EXPECT_TRUE(heldWhileConverting);
    EXPECT_FALSE(fs::exists(root() / "Bake-ENDED"));
    EXPECT_TRUE(fs::exists(root() / "Bake-KEPT/Files/a.yaml"));
    EXPECT_TRUE(fs::exists(root() / "Bake-RUNNING/Work/partial"));
    EXPECT_TRUE(fs::exists(root() / "Other/Work/mine"));
}

// With an archive, `items` holds what is delivered and `outputs` still lists the converted files.
// The archive has no sourceIndex because it comes from all the inputs together.
TEST_F(BakeEngineBatch, ZipDeliversOneArchiveAndKeepsTheFiles) {
    const auto inputs = files({{"a.json", "{}"}, {"b.json", "[]"}});
    BakeOptions options = withFormat(OutputFormat::yaml);
    options.makeZIP = true;
    const BakeResult result = BakeEngine::process(inputs, options, root(), std::make_shared<BakeJob>());
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].url, result.directory / "Calyxa.zip");
    EXPECT_FALSE(result.items[0].sourceIndex.has_value());
    EXPECT_TRUE(fs::exists(result.items[0].url));
    EXPECT_EQ(result.outputs, (std::vector<fs::path>{result.directory / "Files/a.yaml", result.directory / "Files/b.yaml"}));
}

// A source named in a legacy encoding gives an output of that name; the archive holds it as Latin-1.
TEST_F(BakeEngineBatch, ZipKeepsANameThatIsntUTF8) {
    // The byte 0xE9 is é in Latin-1, but followed by a dot it is not valid UTF-8.
    BakeOptions options = withFormat(OutputFormat::yaml);
    options.makeZIP = true;
    const BakeResult result =
        BakeEngine::process(files({{"caf\xe9.json", "{}"}}), options, root(), std::make_shared<BakeJob>());
    ASSERT_EQ(result.items.size(), 1u);
    // Reads the archive with an independent reader. Python takes an entry name as UTF-8 if the
    // entry is flagged so and as code page 437 otherwise, where a raw 0xE9 byte would come out as
    // a different letter and fail the comparison.
    const auto listed = TestSupport::capture(
        {"/usr/bin/python3", "-c", "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())",
         result.items[0].url.string()});
    EXPECT_EQ(listed.out, "['caf\u00e9.yaml']\n") << listed.err;
}

// The converter returns normally without writing, so the failure has to come from the engine's own
// look at the target. The root did not exist before the run; the batch creates it and leaves it in
// place when it removes its staging folder.
TEST_F(BakeEngineBatch, AMissingOutputFailsAndLeavesNothing) {
    data->onConvert = [](const SourceInfo&, const Path&, const ConversionContext&) {};
    const auto inputs = files({{"a.json", "{}"}});
    EXPECT_EQ(failure(inputs, withFormat(OutputFormat::yaml), root()), "a.yaml wasn't created.");
    EXPECT_FALSE(stagingLeft());
    EXPECT_TRUE(fs::exists(root())) << "the output root itself stays";
}

TEST_F(BakeEngineBatch, CancelAlwaysEndsWithTheCancelSentence) {
    // The converter is interrupted and reports its own failure; the user still hears about the cancel.
    data->onConvert = [](const SourceInfo&, const Path& target, const ConversionContext& context) {
        std::ofstream(target) << "partial";
        // The cancel comes before the throw, so when the error reaches the batch the job is
        // already cancelled, and that state has to win over the converter's sentence. The partial
        // target goes with the staging folder.
        context.job->cancel();
        throw BakeError::media("Couldn't convert a.json. Killed.");
    };
    const auto inputs = files({{"a.json", "{}"}, {"b.json", "[]"}});
    EXPECT_EQ(failure(inputs, withFormat(OutputFormat::yaml), root()), "Cancelled. No files were saved.");
    EXPECT_FALSE(stagingLeft());

    // A job cancelled before the batch starts must end the same way, without depending on a
    // converter to notice.
    auto cancelled = std::make_shared<BakeJob>();
    cancelled->cancel();
    EXPECT_EQ(failure(inputs, withFormat(OutputFormat::yaml), root(), cancelled), "Cancelled. No files were saved.");
    EXPECT_FALSE(stagingLeft());
}

// The inner batch runs on the outer job while a.json is being converted. If it reported its own
// two units, values such as a second 0 or an early 1.0 would appear between 0 and 0.5.
TEST_F(BakeEngineBatch, NestedBatchNeitherRewindsNorFinishesTheOuterProgress) {
    Progress progress;
    const auto inputs = files({{"a.json", "{}"}, {"b.json", "[]"}});
    const fs::path inner = folder.write("inner.json", "{}");
    data->onConvert = [&](const SourceInfo& source, const Path& target, const ConversionContext& context) {
        if (source.url.filename() == "a.json") {
            // The same file twice is allowed and gives two items. The inner output root is the
            // outer Work folder, so whatever the inner batch leaves there disappears with it.
            const std::vector<fs::path> nestedInputs = {inner, inner};
            const BakeResult nested =
                BakeEngine::process(nestedInputs, withFormat(OutputFormat::toml), context.work, context.job);
            EXPECT_EQ(nested.items.size(), 2u);
        }
        std::ofstream(target) << "{}";
    };
    BakeEngine::process(inputs, withFormat(OutputFormat::yaml), root(), progress.job());
    EXPECT_EQ(progress.values, (std::vector<double>{0, 0.5, 1.0}));
}

TEST_F(BakeEngineBatch, APlanWithoutOutputsConvertsNothing) {
    Progress progress;
    const auto inputs = files({{"doc.pdf", pdfBytes(2)}});
    BakeOptions options = withFormat(OutputFormat::png);
    // Separators with no page between them select nothing, even though the document has two pages.
    // The batch then returns an empty result instead of throwing, and progress stays at its
    // starting 0.
    options.pageRange = ",,";
    const BakeResult result = BakeEngine::process(inputs, options, root(), progress.job());
    EXPECT_TRUE(result.items.empty());
    EXPECT_TRUE(result.outputs.empty());
    EXPECT_EQ(progress.values, (std::vector<double>{0}));
}

TEST_F(BakeEngineBatch, OriginalsPublishedBesideThemselvesFromTheInspectionOfThePlan) {
    // 3 × 1,048,576 + 7 = 3,145,735 bytes, a size that doesn't end on a block boundary. The
    // pattern runs 0, 131, 11 (262 − 251) and so on, and repeats after 251 bytes. As 251 is an odd
    // prime, no power-of-two block size is a multiple of it, so a block copied to the wrong place
    // shows up in the comparison.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    const auto inputs = files({{"empty.txt", ""}, {"note.txt", "a note"}, {"big.bin", big}});
    const std::vector<std::string> bytes = {"", "a note", big};
    const std::vector<SourceInfo> sources = BakeEngine::inspect(inputs);
    const BakeResult result =
        BakeEngine::process(sources, withFormat(OutputFormat::original), root(), std::make_shared<BakeJob>());
    // The original names are taken in the source folder, so the copies get "-2" before the
    // extension, in the order of the inputs.
    const std::vector<fs::path> published = ExportPublisher::publish(result, inputs);
    // Removed before the published files are read, so they have to be full copies that don't
    // depend on the batch folder. The stagingLeft check below needs this too, because a finished
    // directory also begins with "Bake-".
    fs::remove_all(result.directory);

    EXPECT_EQ(published,
              (std::vector<fs::path>{folder / "empty-2.txt", folder / "note-2.txt", folder / "big-2.bin"}));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(TestSupport::readFile(published[i]), bytes[i]) << published[i];
        EXPECT_EQ(TestSupport::readFile(inputs[i]), bytes[i]) << "the original " << inputs[i];
    }
    EXPECT_FALSE(stagingLeft());
    // Nothing else appears beside the originals: no staging or half-made files.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"big.bin", "big-2.bin", "empty.txt", "empty-2.txt", "exports",
                                            "note.txt", "note-2.txt"}));
}

TEST_F(BakeEngineBatch, AnInspectionHandedInIsUsedButTheFilesAreCheckedAgain) {
    const auto inputs = files({{"a.json", "{}"}, {"b.json", "[]"}});
    // The file on disk is fine and the problem is written into the inspection by hand, so this
    // sentence can only come from the SourceInfo that was passed in.
    std::vector<SourceInfo> sources = BakeEngine::inspect(inputs);
    // What the plan was made from decides the route; the file is not inspected again.
    sources[0].problem = "a.json was damaged when it was loaded.";
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  BakeEngine::process(sources, withFormat(OutputFormat::yaml), root(),
                                      std::make_shared<BakeJob>());
              }),
              "a.json was damaged when it was loaded.");

    // A file replaced by a folder since it was inspected is refused all the same.
    sources = BakeEngine::inspect(inputs);
    // The path stays the same while the inspection goes stale, so the refusal must come from a new
    // look at the disk.
    fs::remove(inputs[1]);
    fs::create_directory(inputs[1]);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  BakeEngine::process(sources, withFormat(OutputFormat::yaml), root(),
                                      std::make_shared<BakeJob>());
              }),
              "b.json is not a regular file. Add files rather than folders or symbolic links.");
    EXPECT_FALSE(stagingLeft());
}

namespace {

// Stands in for the image path: each conversion runs `onConvert`, by default writing the target, and
// the fake records which sources started and ended, and how many ran at once.
struct FakeImage : ImageServices {
    std::function<void(const SourceInfo&, const Path&, const ConversionContext&)> onConvert =
        [](const SourceInfo& source, const Path& target, const ConversionContext&) {
            std::ofstream(target) << source.url.parent_path().filename().string() << "/"
                                  << source.url.filename().string();
        };
    // Called from several threads at once. It records the start under the lock and then runs the
    // handler without it, so that handlers can overlap and wait for one another.
    void convert(const SourceInfo& source, std::int64_t, const Path& target, OutputFormat,
                 const ConversionContext& context) override {
        const std::string name = source.url.filename().string();
        {
            std::lock_guard guard(lock);
            started.insert(name);
            // Counts this conversion in first and then keeps the peak, so two overlapping
            // conversions give at least 2.
            mostAtOnce = std::max(mostAtOnce, ++running);
        }
        changed.notify_all();
        // Records the end in a destructor so that it also happens when the handler throws. Tests
        // wait for failed pictures to appear in `ended`, and would sit out the whole timeout
        // otherwise. The inner block releases the lock before the waiters are woken.
        struct Leaving {
            FakeImage& fake;
            const std::string& name;
            ~Leaving() {
                {
                    std::lock_guard guard(fake.lock);
                    --fake.running;
                    fake.ended.insert(name);
                }
                fake.changed.notify_all();
            }
        } leaving{*this, name};
        onConvert(source, target, context);
    }
    // Waits for an event of another conversion; false when it never comes.
    template <class Condition> bool await(Condition condition) {
        std::unique_lock guard(lock);
        // The condition is evaluated with the lock held, so it must read the fields directly;
        // calling count() in it would lock the same mutex twice. The time limit turns an event
        // that never comes into a failed check instead of a hang.
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return condition(); });
    }
    // Takes the lock itself, so it must not be called by code that already holds it.
    std::size_t count(const std::set<std::string>& names) {
        std::lock_guard guard(lock);
        return names.size();
    }

    // Guards `started`, `ended`, `running` and `mostAtOnce`, as well as any flag of a test that an
    // await condition reads. A change made without it could be missed by a waiter.
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> started;
    std::set<std::string> ended;
    int running = 0;
    int mostAtOnce = 0;
};

// Stands in for the PDF renderer, which converts on the batch's own thread; runs `onRender`.
struct FakePages : OfficePDFServices {
    // Has no default, and calling an empty std::function throws, so a test that renders pages must
    // set it before installing the fake.
    std::function<void(Targets)> onRender;
    void renderPages(const SourceInfo&, Pages, Targets targets, OutputFormat, const ConversionContext&) override {
        onRender(targets);
    }
};

// A 1 × 1 PNG, which inspection reads as a picture the image library decodes.
const std::string onePixelPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
                              "IDATx\x9c" "c\0\x01\0\0\x05\0\x01\r\n-\xb4\0\0\0\0IEND\xae" "B`\x82",
                              67);

} // namespace

class BakeEngineConcurrentPictures : public BakeEngineBatch {
  protected:
    void SetUp() override {
        BakeEngineBatch::SetUp();
        auto fake = std::make_unique<FakeImage>();
        image = fake.get();
        Services::install(std::move(fake));
    }
    void TearDown() override {
        // Both kinds are cleared whether or not the test installed a PDF fake; the data fake goes
        // last, in the base class.
        Services::install(std::unique_ptr<ImageServices>{});
        Services::install(std::unique_ptr<OfficePDFServices>{});
        BakeEngineBatch::TearDown();
    }
    // Pictures named 0.png, 1.png, … in the folder.
    std::vector<fs::path> pictures(const std::string& where, int count) const {
        // Calls with different folders return files of equal names, which is how a test provokes
        // output names that collide.
        std::vector<fs::path> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back(folder.write(where + "/" + std::to_string(i) + ".png", onePixelPNG));
        return paths;
    }
    // Counts the processors this process may run on, which can be fewer than the machine has. With
    // one, pictures can't be expected to overlap, and a picture waiting for a later one would wait
    // in vain. A failed query counts as one.
    bool severalCores() const {
        cpu_set_t set;
        CPU_ZERO(&set);
        return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
    }

    FakeImage* image = nullptr;
};

// Pictures convert side by side and finish in any order, yet the batch reads as one converted after
// another: names planned with their collisions, staged files and progress in input order, and a
// source of another kind in between converted in its place.
TEST_F(BakeEngineConcurrentPictures, OutputsNamesAndProgressKeepInputOrder) {
    // Positions 0 to 2 are pictures, 3 is the document and 4 to 6 are pictures again, which makes
    // seven units in all.
    std::vector<fs::path> inputs = pictures("first", 3);
    inputs.push_back(folder.write("document.pdf", pdfBytes(1)));
    for (const fs::path& picture : pictures("second", 3))
        inputs.push_back(picture);
    ASSERT_TRUE(BakeEngine::convertsConcurrently(SourceInspector::inspect(inputs.front()), withFormat(OutputFormat::jpeg)));
    ASSERT_FALSE(BakeEngine::convertsConcurrently(SourceInspector::inspect(inputs[3]), withFormat(OutputFormat::jpeg)));
    // The first picture of each run ends only after the second one did.
    bool waited = true;
    image->onConvert = [&](const SourceInfo& source, const Path& target, const ConversionContext&) {
        const std::string name = source.url.filename().string();
        // await stands before `&& waited` so that it runs even after an earlier wait has failed.
        if (name == "0.png" && severalCores())
            waited = image->await([&] { return image->ended.contains("1.png"); }) && waited;
        // 0.png waits for this picture to end while this one waits for 0.png to start, so both are
        // running at the same moment. That overlap is what the check on `mostAtOnce` relies on.
        // The two waits can't block each other, because a start doesn't depend on an end.
        if (name == "1.png")
            image->await([&] { return image->started.contains("0.png"); });
        // The content names the source's folder and file, so a result stored under the wrong name
        // is noticed.
        std::ofstream(target) << source.url.parent_path().filename().string() << "/" << name;
    };
    auto pages = std::make_unique<FakePages>();
    pages->onRender = [&](Targets targets) {
        // Every picture before the document is done, none after it has started.
        std::lock_guard guard(image->lock);
        EXPECT_EQ(image->started.size(), 3u);
        EXPECT_EQ(image->ended.size(), 3u);
        std::ofstream(targets.front()) << "document";
    };
    Services::install(std::move(pages));

    Progress progress;
    const BakeResult result = BakeEngine::process(inputs, withFormat(OutputFormat::jpeg), root(), progress.job());
    EXPECT_TRUE(waited);
    if (severalCores()) {
        EXPECT_GE(image->mostAtOnce, 2);
    }
    // The first folder takes the plain names. second/0.png, at position 4, then finds 0.jpg taken
    // and becomes 0-2.jpg.
    const std::vector<std::string> expected = {"0.jpg",   "1.jpg",   "2.jpg",  "document.jpg",
                                               "0-2.jpg", "1-2.jpg", "2-2.jpg"};
    const std::vector<std::string> contents = {"first/0.png",  "first/1.png",  "first/2.png", "document",
                                               "second/0.png", "second/1.png", "second/2.png"};
    ASSERT_EQ(result.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(result.items[i].url.filename(), expected[i]);
        EXPECT_EQ(result.items[i].sourceIndex, static_cast<std::int64_t>(i));
        EXPECT_EQ(TestSupport::readFile(result.items[i].url), contents[i]);
    }
    // The doubles are compared exactly, so progress has to be units done divided by 7. Adding up
    // sevenths could differ in the last bits.
    std::vector<double> steps = {0};
    for (int unit = 1; unit <= 7; ++unit)
        steps.push_back(unit / 7.0);
    EXPECT_EQ(progress.values, steps);
}

// The earliest failing picture ends the batch, even when a later one failed first; the staging folder
// goes and no picture starts after a failure was seen.
TEST_F(BakeEngineConcurrentPictures, TheEarliestFailureEndsTheBatch) {
    const std::vector<fs::path> inputs = pictures("in", 24);
    // The batch counts 1.png's unit only after it recorded that picture's failure; later pictures
    // wait for that count, so on a loaded machine they can't all have started before the failure
    // was seen, whatever order the threads get to run in.
    bool failureCounted = false;
    const auto job = std::make_shared<BakeJob>([&](double value) {
        // Turns the fraction back into units: with 24 pictures the first report gives 1 and
        // returns, the second gives 2 and goes on. Comparing with 1.5 leaves room for rounding on
        // either side.
        if (value * static_cast<double>(inputs.size()) < 1.5)
            return;
        {
            std::lock_guard guard(image->lock);
            failureCounted = true;
        }
        image->changed.notify_all();
    });
    image->onConvert = [&](const SourceInfo& source, const Path& target, const ConversionContext&) {
        const std::string name = source.url.filename().string();
        // Holds back its own failure until 2.png has failed, so that the later picture fails first
        // in time. With one processor 2.png may not start before this one returns, hence no wait.
        if (name == "1.png") {
            if (severalCores())
                image->await([&] { return image->ended.contains("2.png"); });
            throw BakeError::image("Could not decode 1.png.");
        }
        if (name == "2.png")
            throw BakeError::image("Could not decode 2.png.");
        // 0.png is let through because its unit is one of the two needed to raise the flag.
        if (name != "0.png" && severalCores())
            image->await([&] { return failureCounted; });
        std::ofstream(target) << name;
    };
    EXPECT_EQ(failure(inputs, withFormat(OutputFormat::png), root(), job), "Could not decode 1.png.");
    EXPECT_FALSE(stagingLeft());
    // Some of the 24 pictures must never have started, which shows that the failure stopped the
    // batch from handing out more.
    EXPECT_LT(image->count(image->started), inputs.size());
    EXPECT_EQ(image->running, 0) << "every conversion ended before the batch did";
}

// A cancel during one picture lets no further picture start and ends the batch with the cancel
// sentence once the running ones are done.
TEST_F(BakeEngineConcurrentPictures, CancelStopsThePicturesNotYetStarted) {
    const std::vector<fs::path> inputs = pictures("in", 24);
    image->onConvert = [&](const SourceInfo& source, const Path& target, const ConversionContext& context) {
        // Pictures after the second wait for its cancel, so that on a loaded machine the others can't
        // all finish before the second one's worker gets to run.
        if (source.url.filename() == "1.png") {
            context.job->cancel();
        } else if (source.url.filename() != "0.png") {
            // Polls the job, because a cancel doesn't signal the fake's condition variable. The
            // deadline keeps the test from hanging if the cancel never arrives.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!context.job->isCancelled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::ofstream(target) << "x";
    };
    Progress progress;
    EXPECT_EQ(failure(inputs, withFormat(OutputFormat::webp), root(), progress.job()),
              "Cancelled. No files were saved.");
    EXPECT_FALSE(stagingLeft());
    EXPECT_LT(image->count(image->started), inputs.size());
    EXPECT_EQ(image->running, 0);
    // How many pictures finish before the cancel varies from run to run, so the check is only that
    // progress never falls.
    for (std::size_t i = 1; i < progress.values.size(); ++i)
        EXPECT_GE(progress.values[i], progress.values[i - 1]);
}

} // namespace BakeEngineTestsFile
