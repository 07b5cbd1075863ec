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

fs::path hostile(const TestSupport::TemporaryFolder& folder, const std::string& kind, const std::string& name,
                 const std::string& extra = "") {
    const fs::path out = folder / name;
    const auto made = TestSupport::capture({python, "-c", hostileMaker, kind, out.string(), extra});
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
}

// Members written by the archive library in the given format, with a gzip filter when asked.
std::string archived(int (*format)(struct archive*), bool gzip, const ArchiveTestSupport::Members& members) {
    ArchiveTestSupport::Writer writer(archive_write_new(), archive_write_free);
    format(writer.get());
    if (gzip)
        archive_write_add_filter_gzip(writer.get());
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used);
    ArchiveTestSupport::writeMembers(writer.get(), members, 0755);
    archive_write_close(writer.get());
    return {buffer.data(), used};
}

} // namespace

TEST(ArchiveConverterTests, InstallerPackagesExpandTheirPayloadAndScripts) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const std::string payload = archived(archive_write_set_format_cpio_newc, true, {{"usr/bin/tool", "#!/bin/sh\n"}});
    const std::string scripts = archived(archive_write_set_format_cpio_newc, true, {{"postinstall", "echo hi\n"}});
    // A newer payload: pbzx chunks, one xz-compressed and one stored, together one cpio archive.
    const std::string cpio = archived(archive_write_set_format_cpio_newc, false, {{"Applications/New", "new"}});
    const auto u64 = [](std::uint64_t value) {
        std::string out;
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    const std::string first = cpio.substr(0, 200);
    const std::string rest = cpio.substr(200);
    std::vector<std::uint8_t> xz(first.size() + 1024);
    std::size_t xzSize = 0;
    ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(first.data()),
                                      first.size(), xz.data(), &xzSize, xz.size()),
              LZMA_OK);
    const std::string pbzx = "pbzx" + u64(1 << 24) + u64(first.size()) + u64(xzSize) +
                             std::string(reinterpret_cast<const char*>(xz.data()), xzSize) + u64(rest.size()) +
                             u64(rest.size()) + rest;
    const fs::path package = folder.write(
        "Tool.pkg", archived(archive_write_set_format_xar, false,
                             {{"Distribution", "<installer-gui-script/>"},
                              {"base.pkg/Payload", payload},
                              {"base.pkg/Scripts", scripts},
                              {"new.pkg/Payload", pbzx}}));
    ArchiveConverter::extract(package, folder / "out", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "out/Distribution"), "<installer-gui-script/>");
    EXPECT_EQ(TestSupport::readFile(folder / "out/base.pkg/Payload/usr/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(TestSupport::readFile(folder / "out/base.pkg/Scripts/postinstall"), "echo hi\n");
    EXPECT_EQ(TestSupport::readFile(folder / "out/new.pkg/Payload/Applications/New"), "new");
    // Without the "xar!" signature a .pkg file goes to the archive path like any other.
    const fs::path plain = folder.write("plain.pkg", archived(archive_write_set_format_pax, false, {{"a", "b"}}));
    ArchiveConverter::extract(plain, folder / "plain", context, false);
    EXPECT_EQ(TestSupport::readFile(folder / "plain/a"), "b");
}

TEST(ArchiveConverterTests, HostileArchivesAreRefusedOrContained) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string kind;
        std::string sentence; // empty: unpacks
    };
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
        const fs::path archive = hostile(folder, c.kind, "x.tar", outside.string());
        const fs::path into = folder / ("into-" + c.kind) / "dest";
        EXPECT_EQ(sentence([&] { ArchiveConverter::extract(archive, into, context, false); }),
                  c.sentence.empty() ? "(no error)" : c.sentence)
            << c.kind;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(folder / "into-dotdot" / "escaped"));
    EXPECT_EQ(TestSupport::readFile(folder / "into-absolute/dest/abs/inside.txt"), "x");
    EXPECT_EQ(TestSupport::readFile(folder / "into-hardlink-in/dest/b.txt"), "same");
    EXPECT_FALSE(fs::exists(folder / "into-hardlink-out/dest/passwd"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "into-specials/dest/fifo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "into-specials/dest/null")));
    EXPECT_TRUE(fs::is_regular_file(folder / "into-specials/dest/kept.txt"));
    struct stat st{};
    ASSERT_EQ(::stat((folder / "into-setuid/dest/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ArchiveConverterTests, ItemLimitsAreExactAndDropLinksLeavesLinksOut) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const Archives::Limits limits{100, 1 << 20};
    const fs::path exact = hostile(folder, "count-100", "exact.tar");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(exact, folder / "a", context, false, limits); }),
              "(no error)");
    const fs::path over = hostile(folder, "count-101", "over.tar");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(over, folder / "b", context, false, limits); }),
              "over.tar holds more than 100 items.");
    EXPECT_FALSE(fs::exists(folder / "b")); // refused by the listing, before anything is made

    const fs::path tree = hostile(folder, "tree", "tree.tar");
    ArchiveConverter::extract(tree, folder / "kept", context, false);
    ArchiveConverter::extract(tree, folder / "dropped", context, true);
    EXPECT_TRUE(fs::is_symlink(folder / "kept/docs/link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "dropped/docs/link")));
}

TEST(ArchiveConverterTests, WrittenBytesAreCountedWhateverTheSizesClaim) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path zip = hostile(folder, "zip-understated", "liar.zip");
    const Archives::Limits limits{100, 1 << 20};
    const std::string said = sentence([&] { ArchiveConverter::extract(zip, folder / "z", context, false, limits); });
    EXPECT_TRUE(said == "liar.zip expands beyond 8 GB." || said.starts_with("liar.zip couldn't be unpacked.")) << said;
    std::error_code ec;
    EXPECT_LE(fs::file_size(folder / "z/zeros", ec), std::uintmax_t{1 << 20});

    // A 9 GiB sparse member is refused from its declared size, before anything is written.
    const fs::path sparse = folder / "sparse.tar";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/truncate", "-s", "9G", (folder / "huge").string()}));
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/tar", "--sparse", "-cf", sparse.string(), "-C", folder.path().string(), "huge"}));
    fs::remove(folder / "huge");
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
    ASSERT_TRUE(TestSupport::run({"/usr/bin/gzip", "-n", tar.string()}));
    const fs::path package = folder / "pack.unitypackage";
    fs::rename(folder / "pack.tar.gz", package);
    const fs::path into = folder / "out";
    ArchiveConverter::extract(package, into, context, false);
    EXPECT_EQ(TestSupport::readFile(into / "Assets/Logo.png"), "logo");
    EXPECT_TRUE(fs::is_directory(into / "Assets/Sub"));
    for (const char* kept : {"a2/asset", "a3/asset", "a4/asset", "a6/asset"})
        EXPECT_TRUE(fs::exists(into / kept)) << kept;
    EXPECT_FALSE(fs::exists(into / "a1"));
    EXPECT_FALSE(fs::exists(into / "a5")); // the second claim on Logo.png goes with its folder
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ArchiveConverterTests, RepacksInEverySixFormatsReadBackByOtherTools) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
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
    for (const OutputFormat format : {OutputFormat::zip, OutputFormat::sevenZip, OutputFormat::tar, OutputFormat::tgz,
                                      OutputFormat::txz, OutputFormat::tbz}) {
        const fs::path target = folder / ("tree." + std::string(format.fileExtension()));
        ArchiveConverter::convert(source, target, format, context);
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
        const auto checked = TestSupport::capture({python, "-c", compare, source.url.string(), target.string()});
        EXPECT_EQ(checked.status, 0) << format.fileExtension() << ": " << checked.err;
    }
    EXPECT_EQ(sentence([&] { ArchiveConverter::convert(source, folder / "x.png", OutputFormat::png, context); }),
              "PNG isn't an archive format.");
}

// Archives made by Debian's own tools unpack to the files put in.
TEST(ArchiveConverterTests, DebianToolsArchivesUnpack) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    folder.write("src/docs/note.txt", "a note\n");
    folder.write("pkg/DEBIAN/control", "Package: demo\nVersion: 1.0\nArchitecture: all\nMaintainer: A <a@b.c>\n"
                                       "Description: demo\n");
    folder.write("pkg/usr/share/demo/note.txt", "packaged\n");
    const std::string src = (folder / "src").string();
    struct Producer {
        std::string file;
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
    for (Producer p : producers) {
        if (!fs::exists(p.command.front()))
            continue;
        const fs::path archive = folder / p.file;
        std::replace(p.command.begin(), p.command.end(), std::string(), archive.string());
        const auto made = TestSupport::capture(p.command);
        ASSERT_EQ(made.status, 0) << p.file << made.err;
        const fs::path into = folder / ("out-" + p.file);
        ArchiveConverter::extract(archive, into, context, false);
        EXPECT_EQ(TestSupport::readFile(into / p.member), p.bytes) << p.file;
    }
}

TEST(ArchiveConverterTests, NothingToRepackAndDamagedArchives) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const SourceInfo store(folder / "store.tar");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/tar", "-cf", store.url.string(), "-C",
                                  folder.write("src/.DS_Store", "x").parent_path().string(), ".DS_Store"}));
    EXPECT_EQ(sentence([&] { ArchiveConverter::convert(store, folder / "o.zip", OutputFormat::zip, context); }),
              "store.tar is empty.");
    const fs::path junk = folder.write("junk.zip", "PK\3\4 this is no archive at all");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(junk, folder / "j", context, false); }),
              "junk.zip is damaged or uses an unsupported archive format.");
    const fs::path apple = folder.write("bundle.aar", "AA01....");
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(apple, folder / "a", context, false); }),
              "bundle.aar couldn't be unpacked. Apple Archives can't be read on this computer.");
}

TEST(ArchiveConverterTests, CancelledJobStopsUnpacking) {
    TestSupport::TemporaryFolder folder;
    ConversionContext context = contextIn(folder);
    const fs::path tree = hostile(folder, "tree", "tree.tar");
    context.job->cancel();
    EXPECT_EQ(sentence([&] { ArchiveConverter::extract(tree, folder / "c", context, false); }),
              "Cancelled. No files were saved.");
}
