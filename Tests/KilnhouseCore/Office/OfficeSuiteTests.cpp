// The office suite installed on this computer, driven for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "KilnhouseCore/Office/PPTX.h"
#include "TestSupport.h"

namespace OfficeSuiteTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using OfficeEngine::Kind;

namespace {

// Gives each test a work folder, a job and an empty home folder. A skip in SetUp also keeps the
// test's body from running, so tests can take the whole suite for granted.
class OfficeSuite : public ::testing::Test {
  protected:
    void SetUp() override {
        // The suite's parts can be installed separately, so finding the program isn't enough.
        // libsclo.so belongs to Calc, and libsdlo.so to Impress and Draw.
        if (!OfficeEngine::isAvailable() || !fs::exists("/usr/lib/libreoffice/program/libsclo.so") ||
            !fs::exists("/usr/lib/libreoffice/program/libsdlo.so"))
            GTEST_SKIP() << "the office suite (writer, calc, impress, draw) is not installed";
        context.work = folder / "work";
        context.job = std::make_shared<BakeJob>();
    }

    // The suite's own conversion, for reading our outputs back independently.
    fs::path reopen(const fs::path& file, const std::string& to) {
        // Calls soffice directly with a profile apart from the engine's, so a mistake in the
        // engine can't hide itself when its output is read back. The new file keeps the source's
        // stem and takes the part of the target before any colon: book.ods with "csv" becomes
        // reopened/book.csv. Without a colon, find gives npos and the whole target is used.
        const fs::path out = folder / "reopened";
        TestSupport::run({"/usr/bin/soffice",
                          TestSupport::officeProfile(folder / "check-profile"), "--headless",
                          "--convert-to", to, "--outdir", out.string(), file.string()});
        return out / (file.stem().string() + "." + to.substr(0, to.find(':')));
    }

    TestSupport::TemporaryFolder folder;
    TestSupport::TemporaryFolder home;
    // Has to follow the home folder, since members are built in the order they are declared and
    // this one needs its path. They are torn down in reverse, so the variable goes before the
    // folder it names.
    TestSupport::ScopedVariable homeVariable{"HOME", home.path().string()};
    ConversionContext context;
};

// A loopback listener that counts the connections it was offered.
class Listener {
  public:
    // The socket doesn't block, which lets connections() stop when the queue is empty instead of
    // waiting for a caller. The port is left at 0, so the system picks a free one, and getsockname
    // then tells which.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // The system completes connections into the listen queue by itself, so attempts made earlier
    // are still counted here. Each one is taken off the queue and closed, so a second call would
    // count only newer ones.
    int connections() const {
        int count = 0;
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ++count)
            ::close(client);
        return count;
    }

  private:
    int fd_;
    int port_ = 0;
};

// The programs (by their short names) whose command lines name `marker`.
std::vector<std::string> processesNaming(const std::string& marker) {
    // A command line in /proc is the arguments joined by zero bytes, so a marker lying within one
    // argument is found by a plain search. The short name read from comm ends in a line break,
    // which callers must include when they compare. Processes come and go during the walk; the
    // error code ends the loop where an exception would otherwise be thrown.
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (TestSupport::readFile(it->path() / "cmdline").find(marker) != std::string::npos)
            names.push_back(TestSupport::readFile(it->path() / "comm"));
    }
    return names;
}

// A batch's progress as it is told: fractions, and "busy" / "done" around steps of unknown length.
struct Told {
    // Guards the events and busyTold, since the job's callbacks and the test may run on different
    // threads.
    std::mutex lock;
    std::vector<std::string> events;
    // A promise can be fulfilled only once and a second set_value throws, so busyTold remembers
    // that it was done.
    std::promise<void> busy;
    bool busyTold = false;

    // The callbacks hold a bare pointer to this object, so it must outlive the job.
    std::shared_ptr<BakeJob> job() {
        return std::make_shared<BakeJob>(
            [this](double value) {
                std::lock_guard guard(lock);
                // std::to_string writes six decimals, so 1 becomes "1.000000" and is kept as
                // "1.00".
                events.push_back(std::to_string(value).substr(0, 4));
            },
            [this](bool started) {
                std::lock_guard guard(lock);
                events.push_back(started ? "busy" : "done");
                if (started)
                    release();
            });
    }

    // Never leaves a waiter waiting, whether the news came or not.
    void release() {
        // The caller must already hold the lock. Taking it here would deadlock, because the busy
        // callback calls this with the lock held and the mutex isn't recursive.
        if (!busyTold) {
            busyTold = true;
            busy.set_value();
        }
    }
};

} // namespace

TEST_F(OfficeSuite, WordToPDFAndBackToEditableFiles) {
    // Minutes of the suite's own work; our side of these runs is the runner the other tests cover there.
    if (TestSupport::sanitizedBuild)
        GTEST_SKIP() << "the suite's round trips run in the normal build";
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import docx"}))
        GTEST_SKIP() << "python3-docx is not installed";
    const fs::path report = folder / "report.docx";
    // The page break forces a second page, which gives the PDF a page count that can be checked.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import docx,sys\nd=docx.Document()\nd.add_heading('Quarterly report',1)\n"
                                  "d.add_paragraph('Sales rose in every region.')\nd.add_page_break()\n"
                                  "d.add_paragraph('Second page.')\nd.save(sys.argv[1])",
                                  report.string()}));
    const fs::path pdf = folder / "report.pdf";
    OfficeEngine::convert(report, Kind::text, OutputFormat::pdf, pdf, context);
    // pdfinfo pads its labels to a fixed column, so the spaces are part of the match.
    EXPECT_NE(TestSupport::capture({"/usr/bin/pdfinfo", pdf.string()}).out.find("Pages:           2"),
              std::string::npos);
    EXPECT_NE(TestSupport::capture({"/usr/bin/pdftotext", pdf.string(), "-"})
                  .out.find("Sales rose in every region."),
              std::string::npos);
    // The PDF into an editable drawing and a Word document.
    for (const auto& [format, name] : {std::pair{OutputFormat(OutputFormat::odg), "pages.odg"},
                                       std::pair{OutputFormat(OutputFormat::docx), "pages.docx"}}) {
        const fs::path out = folder / name;
        OfficeEngine::convertPDF(pdf, format, out, context);
        // Both formats are zip packages, so listing one shows that the archive is readable and
        // holds the main part of its format: content.xml for a drawing, word/document.xml for
        // Word.
        const auto listing = TestSupport::capture({"/usr/bin/unzip", "-l", out.string()});
        EXPECT_EQ(listing.status, 0) << name;
        EXPECT_NE(listing.out.find(format == OutputFormat::odg ? "content.xml" : "word/document.xml"),
                  std::string::npos);
    }
    // Nothing of the suite went into the user's own folders.
    EXPECT_FALSE(fs::exists(home.path() / ".config/libreoffice"));
}

TEST_F(OfficeSuite, WorkbookToODSAndPresentationToPowerPoint) {
    // Minutes of the suite's own work; our side of these runs is the runner the other tests cover there.
    if (TestSupport::sanitizedBuild)
        GTEST_SKIP() << "the suite's round trips run in the normal build";
    if (!TestSupport::run({"/usr/bin/python3", "-c", "import openpyxl"}))
        GTEST_SKIP() << "python3-openpyxl is not installed";
    const fs::path book = folder / "book.xlsx";
    ASSERT_TRUE(
        TestSupport::run({"/usr/bin/python3", "-c",
                          "import openpyxl,sys\nb=openpyxl.Workbook()\nb.active.append(['Fruit','Count'])\n"
                          "b.active.append(['pear',7])\nb.create_sheet('Two').append(['second sheet'])\n"
                          "b.save(sys.argv[1])",
                          book.string()}));
    const fs::path ods = folder / "book.ods";
    OfficeEngine::convert(book, Kind::sheet, OutputFormat::ods, ods, context);
    // A CSV export holds the first sheet only, so the text of the sheet "Two" is rightly absent.
    EXPECT_EQ(TestSupport::readFile(reopen(ods, "csv")), "Fruit,Count\npear,7\n");

    // The presentation half needs a template that ships with the suite. Where it is absent the
    // test ends here, with the workbook half already checked.
    const fs::path templateDeck = "/usr/lib/libreoffice/share/template/common/presnt/Beehive.otp";
    if (!fs::exists(templateDeck))
        return;
    // The suite itself makes an ordinary presentation out of the template, and this becomes the
    // engine's source.
    const fs::path odp = reopen(templateDeck, "odp");
    const fs::path pptx = folder / "deck.pptx";
    OfficeEngine::convert(odp, Kind::slides, OutputFormat::pptx, pptx, context);
    // The same deck is counted twice, in the PowerPoint output and in the presentation it came
    // from, and both must give 2.
    EXPECT_EQ(PPTX::slideOrder(pptx, nullptr).size(), 2u);
    EXPECT_EQ(OfficeEngine::slideCount(odp), 2);
}

TEST_F(OfficeSuite, LinkedPicturesReachNoServer) {
    // Must be listening before the conversion starts, or an attempt to fetch the picture would be
    // refused and leave no trace.
    const Listener listener;
    const std::string address = "http://127.0.0.1:" + std::to_string(listener.port()) + "/picture.png";
    // A flat document is a single XML file, so it can be written as text without building a zip
    // package. The picture is only a link, marked to be loaded as soon as the document opens.
    const fs::path document = folder.write(
        "linked.fodt",
        "<?xml version=\"1.0\"?><office:document "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" office:version=\"1.2\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
        "<text:p>Before the picture.<draw:frame draw:name=\"p\" svg:width=\"2cm\" svg:height=\"2cm\">"
        "<draw:image xlink:href=\"" +
            address +
            "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/>"
            "</draw:frame></text:p></office:text></office:body></office:document>");
    const fs::path pdf = folder / "linked.pdf";
    OfficeEngine::convert(document, Kind::text, OutputFormat::pdf, pdf, context);
    // Finding the text proves that the document was really opened and laid out. Without this, a
    // conversion that did nothing would also show no connections.
    EXPECT_NE(TestSupport::capture({"/usr/bin/pdftotext", pdf.string(), "-"}).out.find("Before the picture."),
              std::string::npos);
    EXPECT_EQ(listener.connections(), 0);
}

TEST_F(OfficeSuite, CancellingLeavesNoSuiteRunning) {
    const fs::path document =
        folder.write("letter.fodt", "<?xml version=\"1.0\"?><office:document "
                                    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                                    "office:mimetype=\"application/vnd.oasis.opendocument.text\"/>");
    // The thread shares ownership of the job through this pointer.
    const auto job = context.job;
    std::thread canceller([&] {
        // Cancel once the suite has begun to fill its profile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // After a minute the job is cancelled anyway, so the thread always ends and can be joined.
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            bool started = false;
            // The work folder may not exist yet, and entries can vanish during the walk. With the
            // error code such a round just finds nothing and the next one starts afresh. The sign
            // looked for is a folder named "user" with "extensions" in it.
            for (auto it = fs::recursive_directory_iterator(context.work, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error))
                started =
                    started || (it->path().filename() == "user" && fs::exists(it->path() / "extensions"));
            if (started)
                break;
            std::this_thread::yield();
        }
        job->cancel();
    });
    // The conversion blocks this thread until the cancel arrives from the other one.
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  OfficeEngine::convert(document, Kind::text, OutputFormat::pdf, folder / "x.pdf", context);
              }),
              "Cancelled. No files were saved.");
    canceller.join();
    // No process still names this run's profile.
    const std::string marker = context.work.string();
    // Counted straight after the conversion has returned, so the engine must have seen the suite's
    // processes end before it reports the cancellation.
    int left = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string command = TestSupport::readFile(entry.path() / "cmdline");
        left += command.find(marker) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(left, 0);
}

TEST_F(OfficeSuite, TheSuitesStepIsOfUnknownLengthBetweenTheBatchsProgress) {
    const fs::path pdf = folder.write("scan.pdf", TestSupport::pdfBytes(2));
    BakeOptions options;
    options.format = OutputFormat::docx;
    Told told;
    const BakeResult result = BakeEngine::process(std::vector{pdf}, options, folder / "exports", told.job());
    ASSERT_EQ(result.files().size(), 1u);
    // The fractions come from the batch of one file, 0 at its start and 1 at its end. The suite
    // can't say how far it is, so its step adds only the pair between them. Reading the events
    // without the lock is fine once the batch has returned.
    EXPECT_EQ(told.events, (std::vector<std::string>{"0.00", "busy", "done", "1.00"}));
}

TEST_F(OfficeSuite, CancellingWhileTheSuiteWorksSavesNothingAndLeavesNoSuiteRunning) {
    const fs::path pdf = folder.write("scan.pdf", TestSupport::pdfBytes(2));
    // Also serves as the marker for finding processes, which relies on the suite's command line
    // naming a path under this folder.
    const fs::path exports = folder / "exports";
    BakeOptions options;
    options.format = OutputFormat::docx;
    Told told;
    const auto job = told.job();
    // The future is taken while the closure is built, on this thread and before the batch starts,
    // so the news can't be missed.
    std::thread canceller([&, news = told.busy.get_future()] {
        news.wait();
        // Once the suite's own program runs, not just its launcher.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto running = processesNaming(exports.string());
            // The launcher's command line can name the folder too, so the program's own short name
            // is what counts. The line break comes from comm.
            if (std::find(running.begin(), running.end(), "soffice.bin\n") != running.end())
                break;
            std::this_thread::yield();
        }
        job->cancel();
    });
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>(
                  [&] { BakeEngine::process(std::vector{pdf}, options, exports, job); }),
              "Cancelled. No files were saved.");
    {
        // If the batch failed before the suite's step began, nobody has given the news, and the
        // canceller would wait for ever and block the join. After a normal run this does nothing.
        std::lock_guard guard(told.lock);
        told.release();
    }
    canceller.join();
    // Cancelling still closes the busy step and brings the progress to its end, so a display isn't
    // left hanging.
    EXPECT_EQ(told.events, (std::vector<std::string>{"0.00", "busy", "done", "1.00"}));
    EXPECT_TRUE(processesNaming(exports.string()).empty());
    std::error_code error;
    // For a folder that doesn't exist is_empty sets the error and gives false, so the second test
    // accepts that outcome. Either way no file was saved.
    EXPECT_TRUE(fs::is_empty(exports, error) || !fs::exists(exports));
}

} // namespace OfficeSuiteTestsFile
