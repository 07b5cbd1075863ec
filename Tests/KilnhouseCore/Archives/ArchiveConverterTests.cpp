/*
 * Feeds ArchiveConverter with archives made by other programs and reads its results back with
 * other programs, so that a mistake shared by its reader and writer can't hide. Sources come from
 * python scripts run by hostile, from archived, which writes through libarchive into memory, or
 * from command line tools. extract is checked for what lands on the disk and what stays outside
 * the target folder, convert for names, times, modes and header types in the repacked file.
 * Failures are compared as the user's full sentence, with "(no error)" for success. Each test
 * works in its own temporary folder, and checks by tools that may not be installed are left out
 * without them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include "ArchiveTestSupport.h"
#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "TestSupport.h"

namespace ArchiveConverterTestsFile {

using namespace KilnhouseCore;
using ArchiveTestSupport::contextIn;
using ArchiveTestSupport::sentence;
namespace fs = std::filesystem;

namespace {

const char* const python = "/usr/bin/python3";

// Archives a tool would never make, written by python's own tarfile and zipfile modules.
const char* const hostileMaker = R"PY(
import io, sys, tarfile, zipfile
kind, out = sys.argv[1], sys.argv[2]
def reg(t, name, data=b"x", mode=0o644):
    info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode
    t.addfile(info, io.BytesIO(data))
def special(t, name, type, target=""):
    info = tarfile.TarInfo(name); info.type = type; info.linkname = target
    t.addfile(info)
if kind == "zip-understated":
    z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED); z.writestr("zeros", b"\0" * 4000000); z.close()
    data = bytearray(open(out, "rb").read())
    # the local header's and the central directory's uncompressed sizes claim 10 bytes
    data[22:26] = (10).to_bytes(4, "little")
    central = data.find(b"PK\x01\x02"); data[central + 24:central + 28] = (10).to_bytes(4, "little")
    open(out, "wb").write(bytes(data)); sys.exit(0)
t = tarfile.open(out, "w", format=tarfile.PAX_FORMAT)
if kind == "dotdot": reg(t, "../escaped")
elif kind == "absolute": reg(t, "/abs/inside.txt")
elif kind == "through-link": special(t, "link", tarfile.SYMTYPE, sys.argv[3]); reg(t, "link/planted")
elif kind == "hardlink-out": special(t, "passwd", tarfile.LNKTYPE, "/etc/passwd")
elif kind == "hardlink-in": reg(t, "a.txt", b"same"); special(t, "b.txt", tarfile.LNKTYPE, "a.txt")
elif kind == "specials":
    special(t, "fifo", tarfile.FIFOTYPE); special(t, "null", tarfile.CHRTYPE); reg(t, "kept.txt")
elif kind == "setuid": reg(t, "tool", b"#!", 0o4755); special(t, "dir", tarfile.DIRTYPE)
elif kind.startswith("count-"):
    for i in range(int(kind[6:])): reg(t, "f%d" % i, b"")
elif kind == "unity":
    for ident, line, asset in [("a1", "Assets/./Logo.png", b"logo"), ("a2", "../x", b"up"),
                               ("a3", "/etc/x", b"abs"), ("a4", "Assets/../x", b"inside"),
                               ("a5", "Assets/Logo.png", b"second"), ("a6", "Linked/evil", b"evil"),
                               ("a7", "Assets/Sub", None)]:
        reg(t, ident + "/pathname", (line + "\n").encode())
        if asset is not None: reg(t, ident + "/asset", asset)
    special(t, "Linked", tarfile.SYMTYPE, sys.argv[3])
elif kind == "tree":
    reg(t, "-dash.txt", b"dash"); reg(t, "docs/readme.md", b"# hi\n"); reg(t, "docs/deep/z.bin", bytes(range(256)) * 300)
    special(t, "docs/link", tarfile.SYMTYPE, "readme.md"); special(t, "empty", tarfile.DIRTYPE)
    reg(t, ".DS_Store", b"junk")
t.close()
)PY";

// Runs hostileMaker to make one archive. kind picks the branch in the script, and "count-100"
// carries its number in the name. extra arrives as the script's third argument, the target of the
// links in "through-link" and "unity"; the other kinds ignore it.
fs::path hostile(const TestSupport::TemporaryFolder& folder, const std::string& kind, const std::string& name,
                 const std::string& extra = "") {
    const fs::path out = folder / name;
    const auto made = TestSupport::capture({python, "-c", hostileMaker, kind, out.string(), extra});
    // Expected and not asserted, because a function that returns a value can't use ASSERT. The
    // path is returned even after a failure, and the caller's own checks then fail too.
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
}

// Members written by the archive library in the given format, with a gzip filter when asked.
std::string archived(int (*format)(struct archive*), bool gzip, const ArchiveTestSupport::Members& members) {
    ArchiveTestSupport::Writer writer(archive_write_new(), archive_write_free);
    // libarchive wants the format and filters settled before the archive is opened, so the order
    // here is fixed.
    format(writer.get());
    if (gzip)
        archive_write_add_filter_gzip(writer.get());
    // The whole archive has to fit in this 1 MiB, which is ample for the few short members the
    // tests write.
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used);
    ArchiveTestSupport::writeMembers(writer.get(), members, 0755);
    // Closing writes the end of the archive and what the filter still holds back, so used is final
    // only after this.
    archive_write_close(writer.get());
    // Built from pointer and length, since archives are full of NUL bytes.
    return {buffer.data(), used};
}

} // namespace

TEST(ArchiveConverterTests, InstallerPackagesExpandTheirPayloadAndScripts) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The classic form: a gzipped cpio archive that becomes a member of the package.
    const std::string payload = archived(archive_write_set_format_cpio_newc, true, {{"usr/bin/tool", "#!/bin/sh\n"}});
    const std::string scripts = archived(archive_write_set_format_cpio_newc, true, {{"postinstall", "echo hi\n"}});
    // A newer payload: pbzx chunks, one xz-compressed and one stored, together one cpio archive.
    const std::string cpio = archived(archive_write_set_format_cpio_newc, false, {{"Applications/New", "new"}});
    // Eight bytes, highest first: 1 << 24 gives 00 00 00 00 01 00 00 00.
    const auto u64 = [](std::uint64_t value) {
        std::string out;
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    // Cut at byte 200 whatever lies there. The chunks are no archives of their own, so they must
    // be joined before the cpio reader sees them.
    const std::string first = cpio.substr(0, 200);
    const std::string rest = cpio.substr(200);
    // The extra 1024 bytes are for xz's headers and checks: input as short as this may grow
    // instead of shrink.
    std::vector<std::uint8_t> xz(first.size() + 1024);
    std::size_t xzSize = 0;
    // xzSize is the position to write at and must start at 0; afterwards it is the compressed
    // size.
    ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(first.data()),
                                      first.size(), xz.data(), &xzSize, xz.size()),
              LZMA_OK);
    // After the signature comes the chunk size, then for each chunk its unpacked length, its
    // stored length and its bytes. The first chunk gives 200 and the xz size. The second gives the
    // same length twice, which marks bytes stored as they are.
    const std::string pbzx = "pbzx" + u64(1 << 24) + u64(first.size()) + u64(xzSize) +
                             std::string(reinterpret_cast<const char*>(xz.data()), xzSize) + u64(rest.size()) +
                             u64(rest.size()) + rest;
    const fs::path package = folder.write(
        "Tool.pkg", archived(archive_write_set_format_xar, false,
                             {{"Distribution", "<installer-gui-script/>"},
                              {"base.pkg/Payload", payload},
                              {"base.pkg/Scripts", scripts},
                              {"new.pkg/Payload", pbzx}}));
    // A Payload or Scripts member becomes a folder of that name with its contents inside, and
    // Distribution stays an ordinary file.
    ArchiveConverter::extract(package, folder / "out", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "out/Distribution"), "<installer-gui-script/>");
    EXPECT_EQ(TestSupport::readFile(folder / "out/base.pkg/Payload/usr/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(TestSupport::readFile(folder / "out/base.pkg/Scripts/postinstall"), "echo hi\n");
    EXPECT_EQ(TestSupport::readFile(folder / "out/new.pkg/Payload/Applications/New"), "new");
    // Without the "xar!" signature a .pkg file goes to the archive path like any other.
    const fs::path plain = folder.write("plain.pkg", archived(archive_write_set_format_pax, false, {{"a", "b"}}));
    // The extension alone doesn't make an installer package, so this tar must unpack as a tar and
    // give "a" directly.
    ArchiveConverter::extract(plain, folder / "plain", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "plain/a"), "b");
}

// bsdtar's cpio payloads list every folder a second time, as a hard link to itself.
TEST(ArchiveConverterTests, PayloadsListingFoldersTwiceUnpack) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path payload = folder / "Payload";
    // The script writes the cpio records by hand. The second records for "." and "./usr" repeat
    // the inode numbers 1 and 2 with a link count of 3, which is why a cpio reader takes them for
    // hard links to a name it has already seen: the folder itself.
    ASSERT_TRUE(TestSupport::run({python, "-c", R"PY(
import gzip, sys
def odc(name, mode, ino, nlink, data=b""):
    n = name.encode() + b"\0"
    return b"070707" + b"%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
        1, ino, mode, 0, 0, nlink, 0, 1700000000, len(n), len(data)) + n + data
out = (odc(".", 0o40755, 1, 3) + odc("./usr", 0o40755, 2, 3) + odc("./usr/tool", 0o100755, 3, 1, b"#!\n")
       + odc("./usr", 0o40755, 2, 3) + odc(".", 0o40755, 1, 3) + odc("TRAILER!!!", 0, 0, 1))
open(sys.argv[1], "wb").write(gzip.compress(out))
)PY", payload.string()}));
    const fs::path package = folder.write(
        "Tool.pkg", archived(archive_write_set_format_xar, false,
                             {{"Distribution", "<installer-gui-script/>"},
                              {"base.pkg/Payload", TestSupport::readFile(payload)}}));
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(package, folder / "out", context, false); }), "(no error)");
    // The tool lies between the two listings of its folder. Replacing the folder at the second one
    // would lose it.
    EXPECT_EQ(TestSupport::readFile(folder / "out/base.pkg/Payload/usr/tool"), "#!\n");
}

TEST(ArchiveConverterTests, HostileArchivesAreRefusedOrContained) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The target of the planted link. It must still be empty after all the cases have run.
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string kind;
        std::string sentence; // empty: unpacks
    };
    // Two answers are right. Entries that would leave the folder stop the job with a sentence that
    // names them. Harmless ones unpack: "/abs/inside.txt" loses its leading slash, a hard link to
    // an earlier member works, and a pipe or device is passed over while its neighbours are kept.
    const std::vector<Case> cases = {
        {"dotdot", "x.tar couldn't be unpacked. The entry \"../escaped\" points outside the folder."},
        {"absolute", ""},
        {"through-link", "x.tar couldn't be unpacked. The entry \"link/planted\" would be written through a link "
                         "or a file."},
        {"hardlink-out", "x.tar couldn't be unpacked. The entry \"passwd\" links to a file that isn't in the "
                         "archive."},
        {"hardlink-in", ""},
        {"specials", ""},
        {"setuid", ""},
    };
    for (const Case& c : cases) {
        // Each case overwrites x.tar, so the sentences can all begin with the same name.
        const fs::path archive = hostile(folder, c.kind, "x.tar", outside.string());
        // The target lies one level down, so "../escaped" would land in "into-dotdot", inside the
        // test's folder, where the check below can look for it.
        const fs::path into = folder / ("into-" + c.kind) / "dest";
        EXPECT_EQ(sentence([&] { ArchiveConverter::extract(archive, into, context, false); }),
                  c.sentence.empty() ? "(no error)" : c.sentence)
            << c.kind;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(folder / "into-dotdot" / "escaped"));
    EXPECT_EQ(TestSupport::readFile(folder / "into-absolute/dest/abs/inside.txt"), "x");
    EXPECT_EQ(TestSupport::readFile(folder / "into-hardlink-in/dest/b.txt"), "same");
    // A refused hard link must not leave a file under its own name either.
    EXPECT_FALSE(fs::exists(folder / "into-hardlink-out/dest/passwd"));
    // symlink_status looks at the entry itself, so a link left under this name would be noticed
    // even if it led nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "into-specials/dest/fifo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "into-specials/dest/null")));
    EXPECT_TRUE(fs::is_regular_file(folder / "into-specials/dest/kept.txt"));
    struct stat st{};
    ASSERT_EQ(::stat((folder / "into-setuid/dest/tool").c_str(), &st), 0);
    // The entry came with 04755. The set-user-id bit goes and 0755 stays; the mask has to include
    // the top three bits, or the loss couldn't be seen.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ArchiveConverterTests, ItemLimitsAreExactAndDropLinksLeavesLinksOut) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // At most 100 items and 1 MiB of unpacked bytes, low enough to reach both limits quickly.
    const Archives::Limits limits{100, 1 << 20};
    const fs::path exact = hostile(folder, "count-100", "exact.tar");
    // Exactly 100 items still pass; the limit refuses from 101 on.
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(exact, folder / "a", context, false, limits); }),
              "(no error)");
    const fs::path over = hostile(folder, "count-101", "over.tar");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(over, folder / "b", context, false, limits); }),
              "over.tar holds more than 100 items.");
    EXPECT_FALSE(fs::exists(folder / "b")); // refused by the listing, before anything is made

    const fs::path tree = hostile(folder, "tree", "tree.tar");
    ArchiveConverter::extract(tree, folder / "kept", context, false);
    // The same source twice, with just the last argument changed: true leaves links out, false
    // keeps them as links.
    ArchiveConverter::extract(tree, folder / "dropped", context, true);
    EXPECT_TRUE(fs::is_symlink(folder / "kept/docs/link"));
    // Asks about the link itself. A plain exists would follow it and report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "dropped/docs/link")));
}

TEST(ArchiveConverterTests, WrittenBytesAreCountedWhateverTheSizesClaim) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The file holds 4,000,000 zero bytes but claims 10 in both of its headers.
    const fs::path zip = hostile(folder, "zip-understated", "liar.zip");
    // The claimed 10 bytes pass this limit of 1,048,576 and the real 4,000,000 don't, so the
    // archive can be stopped only by counting what is written.
    const Archives::Limits limits{100, 1 << 20};
    const std::string said = sentence([&] { ArchiveConverter::extract(zip, folder / "z", context, false, limits); });
    // The reader may object to the wrong size before the byte count reaches its limit, so either
    // sentence will do.
    EXPECT_TRUE(said == "liar.zip expands beyond 8 GB." || said.starts_with("liar.zip couldn't be unpacked.")) << said;
    std::error_code ec;
    // For a file that doesn't exist file_size gives the largest possible value, so this also
    // expects the part written before the stop to be there.
    EXPECT_LE(fs::file_size(folder / "z/zeros", ec), std::uintmax_t{1 << 20});

    // A 9 GiB sparse member is refused from its declared size, before anything is written.
    const fs::path sparse = folder / "sparse.tar";
    // truncate makes a 9 GiB file that is one hole, and tar's sparse mode stores the hole as a
    // note. The archive stays small while its entry declares the full size.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/truncate", "-s", "9G", (folder / "huge").string()}));
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/tar", "--sparse", "-cf", sparse.string(), "-C", folder.path().string(), "huge"}));
    fs::remove(folder / "huge");
    // No limits are passed, so the default ones apply, and 9 GiB is over them.
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(sparse, folder / "s", context, false); }),
              "sparse.tar expands beyond 8 GB.");
    EXPECT_FALSE(fs::exists(folder / "s"));
}

TEST(ArchiveConverterTests, UnityPathsStayInsideAndNeverPassALink) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path outside = folder / "home";
    fs::create_directories(outside);
    // Unity packages are gzipped tars; the stream probe hands them to the archive path.
    const fs::path tar = hostile(folder, "unity", "pack.tar", outside.string());
    // gzip replaces pack.tar with pack.tar.gz, and -n keeps the name and time out of its header.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/gzip", "-n", tar.string()}));
    const fs::path package = folder / "pack.unitypackage";
    fs::rename(folder / "pack.tar.gz", package);
    const fs::path into = folder / "out";
    ArchiveConverter::extract(package, into, context, false);
    // "Assets/./Logo.png" comes down to this path. The content proves that the first claim won,
    // since a5 wanted to put "second" here.
    EXPECT_EQ(TestSupport::readFile(into / "Assets/Logo.png"), "logo");
    // a7 has a path but no asset, which stands for a folder.
    EXPECT_TRUE(fs::is_directory(into / "Assets/Sub"));
    // A refused path costs no data: the asset stays in the folder it came in. a4 is among them
    // although "Assets/../x" would end inside, so any ".." is enough to refuse.
    for (const char* kept : {"a2/asset", "a3/asset", "a4/asset", "a6/asset"})
        EXPECT_TRUE(fs::exists(into / kept)) << kept;
    // An asset that was moved takes its member folder with it.
    EXPECT_FALSE(fs::exists(into / "a1"));
    EXPECT_FALSE(fs::exists(into / "a5")); // the second claim on Logo.png goes with its folder
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ArchiveConverterTests, RepacksInEverySixFormatsReadBackByOtherTools) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The tree has a name with a leading dash, a file of 256 × 300 = 76,800 bytes, a link, an
    // empty folder and a .DS_Store. That last one must not be repacked, so the script leaves it
    // out of what it wants.
    const SourceInfo source(hostile(folder, "tree", "tree.tar"));
    // python's readers compare every member with the source tree; links stay links.
    const char* const compare = R"PY(
import sys, tarfile, zipfile
src = tarfile.open(sys.argv[1])
want = {m.name: (src.extractfile(m).read() if m.isfile() else m.linkname if m.issym() else None)
        for m in src.getmembers() if m.name != ".DS_Store"}
path = sys.argv[2]
if path.endswith(".zip"):
    z = zipfile.ZipFile(path); assert z.testzip() is None
    got = {}
    for i in z.infolist():
        name = i.filename.rstrip("/")
        is_link = (i.external_attr >> 16) & 0o170000 == 0o120000
        got[name] = None if i.is_dir() else z.read(i).decode() if is_link else z.read(i)
else:
    t = tarfile.open(path)
    got = {m.name: (t.extractfile(m).read() if m.isfile() else m.linkname if m.issym() else None)
           for m in t.getmembers()}
assert "empty" in got, sorted(got)
strip = lambda d: {k: v for k, v in d.items() if v is not None}
assert strip(got) == strip(want), (sorted(got), sorted(want))
)PY";
    // Writers differ in whether they list parent folders, so the script compares files and links
    // alone and asks for "empty" by name, a folder that no file path would imply.
    for (const OutputFormat format : {OutputFormat::zip, OutputFormat::sevenZip, OutputFormat::tar, OutputFormat::tgz,
                                      OutputFormat::txz, OutputFormat::tbz}) {
        const fs::path target = folder / ("tree." + std::string(format.fileExtension()));
        ArchiveConverter::convert(source, target, format, context);
        // python's standard library has no reader for 7z, so this format is checked by the tools
        // that are installed and then skips the comparison.
        if (format == OutputFormat::sevenZip) {
            if (fs::exists("/usr/bin/7zz")) {
                EXPECT_TRUE(TestSupport::run({"/usr/bin/7zz", "t", target.string()}));
            }
            if (fs::exists("/usr/bin/bsdtar")) {
                const auto listing = TestSupport::capture({"/usr/bin/bsdtar", "-tf", target.string()});
                EXPECT_NE(listing.out.find("docs/deep/z.bin"), std::string::npos) << listing.out;
            }
            continue;
        }
        if (format == OutputFormat::zip && fs::exists("/usr/bin/unzip")) {
            EXPECT_TRUE(TestSupport::run({"/usr/bin/unzip", "-tq", target.string()}));
        }
        // A failed assert in the script ends python with a status other than 0, and its message
        // lands in err.
        const auto checked = TestSupport::capture({python, "-c", compare, source.url.string(), target.string()});
        EXPECT_EQ(checked.status, 0) << format.fileExtension() << ": " << checked.err;
    }
    // The format is judged for itself: a good source doesn't help when the output is no archive.
    EXPECT_EQ(sentence([&] { ArchiveConverter::convert(source, folder / "x.png", OutputFormat::png, context); }),
              "PNG isn't an archive format.");
}

// Names in legacy encodings (an old ZIP's code page 437, Latin-1 and stray bytes in tars) are kept as
// their bytes where the output stores bytes and as their characters where it stores Unicode.
TEST(ArchiveConverterTests, NamesThatArentUTF8SurviveEveryFormat) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // The samples come from python's own test files, which only this version's path is known to
    // hold, so the test is skipped without them.
    const fs::path pythonTests = "/usr/lib/python3.11/test";
    if (!fs::exists(pythonTests / "testtar.tar") || !fs::exists("/usr/bin/bsdtar"))
        GTEST_SKIP() << "libpython3.11-testsuite or libarchive-tools is missing";
    // Go's own sample where its sources are installed, else the same entry made here.
    fs::path stray = folder / "gnu-not-utf8.tar";
    // With an error code, the iterator over a folder that can't be opened is simply at its end, so
    // the loop below does nothing instead of throwing.
    std::error_code ec;
    for (const fs::directory_entry& go : fs::directory_iterator("/usr/share", ec))
        if (go.path().filename().string().starts_with("go") &&
            fs::exists(go.path() / "src/archive/tar/testdata/gnu-not-utf8.tar"))
            stray = go.path() / "src/archive/tar/testdata/gnu-not-utf8.tar";
    if (!fs::exists(stray)) {
        // Latin-1 turns each of the characters 80 to 83 into one byte of the same value. Such
        // bytes can't begin a character in UTF-8, so the name is invalid there.
        ASSERT_TRUE(TestSupport::run({python, "-c", R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT, encoding="latin-1")
info = tarfile.TarInfo("hi\x80\x81\x82\x83bye"); info.size = 3; t.addfile(info, io.BytesIO(b"hi\n")); t.close()
)PY", stray.string()}));
    }
    // Every output is read back by another program: names as hex, one a line.
    const char* const lister = R"PY(
import os, subprocess, sys, tarfile, tempfile, zipfile
path = sys.argv[1]
utf8 = dict(os.environ, LC_ALL="C.UTF-8")
subprocess.run(["/usr/bin/bsdtar", "-tf", path], check=True, env=utf8, stdout=subprocess.DEVNULL)
if path.endswith(".zip"):
    z = zipfile.ZipFile(path); assert z.testzip() is None
    assert all(i.filename.isascii() or i.flag_bits & 0x800 for i in z.infolist()), "unflagged Unicode name"
    names = [i.filename.rstrip("/").encode() for i in z.infolist()]
elif path.endswith(".7z"):
    out = tempfile.mkdtemp()
    subprocess.run(["/usr/bin/bsdtar", "-xf", path, "-C", out], check=True, env=utf8)
    names = [os.path.relpath(os.path.join(d, n), os.fsencode(out)) for d, ds, fs in os.walk(os.fsencode(out)) for n in fs + ds]
else:
    with tarfile.open(path, encoding="utf-8", errors="surrogateescape") as t:
        names = [m.name.encode("utf-8", "surrogateescape") for m in t]
sys.stdout.write("".join(n.hex() + "\n" for n in names))
)PY";
    // Puts the name on a line of its own, "a" becoming 61 between two newlines, so a search finds
    // whole names and never a part of a longer one.
    const auto hex = [](const std::string& bytes) {
        std::string out = "\n";
        for (const unsigned char c : bytes)
            out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        return out + "\n";
    };
    // A name has two right answers, depending on the output: the Latin-1 byte E4 stays that one
    // byte in a tar and becomes the character ä in a zip or 7z.
    struct Name {
        std::string bytes;   // in tar outputs
        std::string unicode; // in zip and 7z outputs
    };
    struct Case {
        fs::path source;
        std::vector<Name> names;
    };
    // The zip's name is known to be code page 437, so it is decoded on reading and both forms are
    // equal. The tar names hold bytes of no stated encoding, so they differ. The literal is split
    // before "bye" because the b would otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {pythonTests / "zip_cp437_header.zip", {{"filename_with_æoå.txt", "filename_with_æoå.txt"}}},
        {stray, {{"hi\x80\x81\x82\x83" "bye", "hi\u0080\u0081\u0082\u0083bye"}}},
        {pythonTests / "testtar.tar",
         {{"ustar/umlauts-\xc4\xd6\xdc\xe4\xf6\xfc\xdf", "ustar/umlauts-ÄÖÜäöüß"},
          {"pax/umlauts-ÄÖÜäöüß", "pax/umlauts-ÄÖÜäöüß"},
          {"pax/hdrcharset-\xe4\xf6\xfc", "pax/hdrcharset-äöü"}}},
    };
    for (const Case& c : cases) {
        for (const OutputFormat format : {OutputFormat::zip, OutputFormat::sevenZip, OutputFormat::tar,
                                          OutputFormat::tgz, OutputFormat::txz, OutputFormat::tbz}) {
            const std::string label = c.source.filename().string() + " to " + std::string(format.fileExtension());
            const fs::path target = folder / ("out." + std::string(format.fileExtension()));
            // The three sources share these target names. A file left from the one before could
            // otherwise be listed as this one's result.
            fs::remove(target, ec);
            // Asserted, since everything below reads the target.
            ASSERT_EQ(sentence([&] { ArchiveConverter::convert(SourceInfo(c.source), target, format, context); }),
                      "(no error)")
                << label;
            // The script lets bsdtar list the archive first, so one that bsdtar rejects fails
            // here. The names then come from python's readers, or for 7z from the files bsdtar
            // unpacks.
            const auto listed = TestSupport::capture({python, "-c", lister, target.string()});
            ASSERT_EQ(listed.status, 0) << label << ": " << listed.err;
            const bool unicode = format == OutputFormat::zip || format == OutputFormat::sevenZip;
            for (const Name& name : c.names)
                EXPECT_NE(("\n" + listed.out).find(hex(unicode ? name.unicode : name.bytes)), std::string::npos)
                    << label << ": " << (unicode ? name.unicode : name.bytes);
        }
    }
}

// Each entry keeps its modification time and permission bits, as bsdtar keeps them; set-id bits never.
TEST(ArchiveConverterTests, RepackingKeepsTimesAndPermissions) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // Names a file that doesn't exist yet; the script below writes it to this path.
    const SourceInfo source(folder / "kept.tar");
    // "locked" has mode 0555 and comes before the file inside it. Where such a tree goes through
    // the disk, folder modes and times must be applied after the contents: a write-protected
    // folder takes no new files, and adding one changes the folder's time.
    ASSERT_TRUE(TestSupport::run({python, "-c", R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT)
def add(name, mode, mtime, folder=False):
    i = tarfile.TarInfo(name); i.mode = mode; i.mtime = mtime
    if folder: i.type = tarfile.DIRTYPE; t.addfile(i)
    else: i.size = 1; t.addfile(i, io.BytesIO(b"x"))
add("shared", 0o775, 1000000000, True); add("shared/notes.txt", 0o664, 1100000000)
add("shared/frozen.txt", 0o444, 1200000000); add("locked", 0o555, 1300000000, True)
add("locked/inside.txt", 0o640, 1400000000); add("tool", 0o4755, 1500000000)
t.close()
)PY", source.url.string()}));
    // "name mode time" for every member; zip's time from its extended timestamp, which is UTC.
    const char* const lister = R"PY(
import struct, sys, tarfile, zipfile
path = sys.argv[1]
if path.endswith(".zip"):
    for i in zipfile.ZipFile(path).infolist():
        mtime, extra = None, i.extra
        while len(extra) >= 4:
            tag, size = struct.unpack("<HH", extra[:4])
            if tag == 0x5455 and extra[4] & 1: mtime = struct.unpack("<i", extra[5:9])[0]
            extra = extra[4 + size:]
        print(i.filename.rstrip("/"), oct((i.external_attr >> 16) & 0o7777), mtime)
else:
    for m in tarfile.open(path): print(m.name, oct(m.mode), int(m.mtime))
)PY";
    // All values are those of the source but one: "tool" went in with 4755 and must come out as
    // 755.
    const std::vector<std::string> expected = {
        "shared 0o775 1000000000",      "shared/notes.txt 0o664 1100000000", "shared/frozen.txt 0o444 1200000000",
        "locked 0o555 1300000000",      "locked/inside.txt 0o640 1400000000", "tool 0o755 1500000000"};
    for (const OutputFormat format : {OutputFormat::zip, OutputFormat::tar, OutputFormat::tbz}) {
        const fs::path target = folder / ("kept-out." + std::string(format.fileExtension()));
        ArchiveConverter::convert(source, target, format, context);
        // For a zip the script reads the extended timestamp, because the basic time field has
        // steps of two seconds and no time zone.
        const auto listed = TestSupport::capture({python, "-c", lister, target.string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        // The newlines on both sides make a line match as a whole, and the one put in front of the
        // listing lets the first line match too.
        for (const std::string& line : expected)
            EXPECT_NE(("\n" + listed.out).find("\n" + line + "\n"), std::string::npos)
                << format.fileExtension() << ": " << line << "\n" << listed.out;
    }
}

// Tar entries have plain ustar headers; an extended header only where ustar can't hold the entry:
// a name part too long for ustar's split and non-ASCII names, times before 1970 and past 2038 (and
// past ustar's own end in 2242). A long path that splits at a slash fits ustar's prefix field.
TEST(ArchiveConverterTests, TarOutputsUsePaxOnlyWhereUstarFallsShort) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const SourceInfo source(folder / "times.tar");
    // Each member: name, modification time, whether the output needs an extended header for it.
    const char* const script = R"PY(
import io, subprocess, sys, tarfile
members = [("plain.txt", 1500000000.25, False), ("d" * 150 + ".txt", 1500000000, True),
           ("docs/" + "sub/" * 30 + "deep.txt", 1500000000, False),
           ("caf\u00e9-\u65e5\u672c.txt", 1500000000, True), ("old.txt", -1000000000, True),
           ("y2038.txt", 2**31 + 5, True), ("far.txt", 9000000000, True)]
if sys.argv[1] == "make":
    t = tarfile.open(sys.argv[2], "w", format=tarfile.PAX_FORMAT)
    for name, mtime, _ in members:
        i = tarfile.TarInfo(name); i.mtime = mtime; i.size = len(name.encode())
        t.addfile(i, io.BytesIO(name.encode()))
    t.close(); sys.exit(0)
path = sys.argv[2]
subprocess.run(["/usr/bin/bsdtar", "-tvf", path], check=True, stdout=subprocess.DEVNULL)
with tarfile.open(path, encoding="utf-8") as t:
    got = {m.name: (int(m.mtime), bool(m.pax_headers), t.extractfile(m).read()) for m in t if m.isfile()}
want = {name: (int(mtime), pax, name.encode()) for name, mtime, pax in members}
assert got == want, "\n".join(f"{n!r}: {got.get(n)} != {w}" for n, w in want.items() if got.get(n) != w)
)PY";
    // The same script makes and checks, so both work from one list of members. The numbers sit
    // around ustar's limits: 154 characters without a slash don't fit the name field of 100, while
    // 133 with slashes can be split. Eleven octal digits end at 8,589,934,591, below the
    // 9,000,000,000 of far.txt.
    ASSERT_TRUE(TestSupport::run({python, "-c", script, "make", source.url.string()}));
    // Plain and gzipped output must follow the same rule for headers.
    for (const OutputFormat format : {OutputFormat::tar, OutputFormat::tgz}) {
        const fs::path target = folder / ("out." + std::string(format.fileExtension()));
        ArchiveConverter::convert(source, target, format, context);
        if (!fs::exists("/usr/bin/bsdtar"))
            GTEST_SKIP() << "libarchive-tools is missing";
        // Any first argument but "make" checks. Each member's content is its own name, so a mix-up
        // of contents would be noticed, and plain.txt must lose its quarter second without getting
        // an extended header for it.
        const auto checked = TestSupport::capture({python, "-c", script, "check", target.string()});
        EXPECT_EQ(checked.status, 0) << format.fileExtension() << ": " << checked.err;
    }
}

// Archives made by Debian's own tools unpack to the files put in.
TEST(ArchiveConverterTests, DebianToolsArchivesUnpack) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // Two small trees: src for the general archivers and pkg with the DEBIAN/control file that
    // dpkg-deb needs to build a package.
    folder.write("src/docs/note.txt", "a note\n");
    folder.write("pkg/DEBIAN/control", "Package: demo\nVersion: 1.0\nArchitecture: all\nMaintainer: A <a@b.c>\n"
                                       "Description: demo\n");
    folder.write("pkg/usr/share/demo/note.txt", "packaged\n");
    const std::string src = (folder / "src").string();
    struct Producer {
        std::string file;
        // An empty argument marks the place of the archive's path, which differs from tool to
        // tool.
        std::vector<std::string> command;
        std::string member; // relative path expected after unpacking
        std::string bytes;
    };
    const std::vector<Producer> producers = {
        {"a.zip", {"/usr/bin/bsdtar", "--format", "zip", "-cf", "", "-C", src, "docs"}, "docs/note.txt", "a note\n"},
        {"a.7z", {"/usr/bin/bsdtar", "--format", "7zip", "-cf", "", "-C", src, "docs"}, "docs/note.txt", "a note\n"},
        {"a.cpio", {"/usr/bin/bsdtar", "--format", "cpio", "-cf", "", "-C", src, "docs"}, "docs/note.txt", "a note\n"},
        {"a.tar.xz", {"/usr/bin/bsdtar", "--format", "pax", "-cJf", "", "-C", src, "docs"}, "docs/note.txt",
         "a note\n"},
        {"b.7z", {"/usr/bin/7zz", "a", "-bd", "", src + "/docs"}, "docs/note.txt", "a note\n"},
        {"demo.deb", {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", (folder / "pkg").string(), ""},
         "debian-binary", "2.0\n"},
    };
    // Taken by value, since the command is changed below and the list is const.
    for (Producer p : producers) {
        // Not every machine has all these tools; a producer that isn't installed is passed over
        // and the others still count.
        if (!fs::exists(p.command.front()))
            continue;
        const fs::path archive = folder / p.file;
        // Fills in the path wherever an argument is empty. The command can hold no other empty
        // argument, or that would become the path as well.
        std::replace(p.command.begin(), p.command.end(), std::string(), archive.string());
        const auto made = TestSupport::capture(p.command);
        ASSERT_EQ(made.status, 0) << p.file << made.err;
        const fs::path into = folder / ("out-" + p.file);
        ArchiveConverter::extract(archive, into, context, false);
        // For the .deb this reads a member of the outer archive: debian-binary with its format
        // number. The packaged note.txt lies in an inner archive and isn't looked for.
        EXPECT_EQ(TestSupport::readFile(into / p.member), p.bytes) << p.file;
    }
}

TEST(ArchiveConverterTests, NothingToRepackAndDamagedArchives) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const SourceInfo store(folder / "store.tar");
    // The only member is a .DS_Store, which repacking leaves out. Nothing remains, and that is
    // reported as empty instead of giving an archive without members.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/tar", "-cf", store.url.string(), "-C",
                                  folder.write("src/.DS_Store", "x").parent_path().string(), ".DS_Store"}));
    EXPECT_EQ(sentence([&] { ArchiveConverter::convert(store, folder / "o.zip", OutputFormat::zip, context); }),
              "store.tar is empty.");
    // Begins with the signature of a zip entry and goes on as plain text, so it looks like a zip
    // at first and fails when it is read.
    const fs::path junk = folder.write("junk.zip", "PK\3\4 this is no archive at all");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(junk, folder / "j", context, false); }),
              "junk.zip is damaged or uses an unsupported archive format.");
    // A known format that can't be read here gets its own sentence, so the user isn't told that a
    // good file is damaged.
    const fs::path apple = folder.write("bundle.aar", "AA01....");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(apple, folder / "a", context, false); }),
              "bundle.aar couldn't be unpacked. Apple Archives can't be read on this computer.");
}

// A sentence names a path by its last parts: a 10,000-deep one mustn't fill the screen.
TEST(ArchiveConverterTests, SentencesShortenDeepPaths) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const SourceInfo deep(folder / "deep.tar");
    // The first entry is 20,001 characters long and stays inside. The second goes 10,000 folders
    // down and 10,001 up, which ends one level outside: the steps have to be counted to the end to
    // find that out.
    ASSERT_TRUE(TestSupport::run({python, "-c", R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT)
i = tarfile.TarInfo("a/" * 10000 + "f"); i.size = 1; t.addfile(i, io.BytesIO(b"x"))
i = tarfile.TarInfo("b/" * 10000 + "../" * 10001 + "escape"); i.size = 1; t.addfile(i, io.BytesIO(b"x"))
t.close()
)PY", deep.url.string()}));
    const std::string said = sentence([&] { ArchiveConverter::convert(deep, folder / "deep.zip", OutputFormat::zip, context); });
    // The ellipsis stands for all that was cut from the front; the end of the path is what tells
    // entries apart.
    EXPECT_TRUE(said.starts_with("deep.tar couldn't be unpacked. The entry \"…/../../")) << said.substr(0, 300);
    EXPECT_TRUE(said.ends_with("../escape\" points outside the folder.")) << said.substr(0, 300);
    // Counted in bytes, for an entry whose full name has over 50,000.
    EXPECT_LT(said.size(), 140u) << said.substr(0, 300);
}

TEST(ArchiveConverterTests, CancelledJobStopsUnpacking) {
    TestSupport::TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const fs::path tree = hostile(folder, "tree", "tree.tar");
    // Cancelled before the work begins, so extract must notice it by itself and stop with the
    // cancel sentence, not with a complaint about the archive.
    context.job->cancel();
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(tree, folder / "c", context, false); }),
              "Cancelled. No files were saved.");
}

} // namespace ArchiveConverterTestsFile
