// E-mail readers against their peers, in one run: a generated 200 MB .eml with 40 Base64 attachments
// read and its attachments written to a folder, against munpack on the same file; a generated 60 MB
// .msg read with every attachment, against python3-olefile reading every stream.
//
//   calyxa-bench-email [scale]   (scale 1 = the sizes above; 0.1 for a quick run)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unordered_set>

#include "../Tests/KilnhouseCore/Documents/CompoundFileBuilder.h"
#include "BenchSupport.h"
#include "KilnhouseCore/Documents/Email.h"
#include "KilnhouseCore/Documents/OutlookMessage.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "Platform/Base64.h"
#include "Platform/NewFile.h"

using namespace KilnhouseCore;
using BenchSupport::Measure;
using BenchSupport::report;
namespace fs = std::filesystem;

namespace {



fs::path writeEML(const fs::path& folder, std::size_t attachmentBytes) {
    const fs::path file = folder / "big.eml";
    std::ofstream out(file, std::ios::binary);
    out << "From: bench@example.com\r\nSubject: forty attachments\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"=-bench-=\"\r\n\r\n--=-bench-=\r\n"
           "Content-Type: text/plain\r\n\r\nSee the files.\r\n";
    for (int i = 0; i < 40; ++i)
        out << "--=-bench-=\r\nContent-Type: application/octet-stream; name=\"part" << i
            << ".bin\"\r\nContent-Disposition: attachment; filename=\"part" << i
            << ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            << BenchSupport::wrappedBase64(BenchSupport::noise(attachmentBytes, static_cast<unsigned>(i)), "\r\n")
            << "\r\n";
    out << "--=-bench-=--\r\n";
    return file;
}

std::string utf16(std::string_view ascii) {
    std::string out;
    for (const char c : ascii)
        out.append({c, '\0'});
    return out;
}

fs::path writeMSG(const fs::path& folder, std::size_t attachmentBytes) {
    std::vector<CompoundFileBuilder::Node> nodes{{"Root Entry", 5, 0, ""},
                                                 {"__substg1.0_0037001F", 2, 0, utf16("forty attachments")},
                                                 {"__substg1.0_1000001F", 2, 0, utf16("See the files.")}};
    for (int i = 0; i < 40; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", i);
        const int storage = static_cast<int>(nodes.size());
        nodes.push_back({name, 1, 0, ""});
        nodes.push_back({"__substg1.0_37010102", 2, storage, BenchSupport::noise(attachmentBytes, static_cast<unsigned>(i))});
        nodes.push_back({"__substg1.0_3707001F", 2, storage, utf16("part" + std::to_string(i) + ".bin")});
    }
    const fs::path file = folder / "big.msg";
    // 4096-byte sectors keep the allocation table within the header's 109 entries at this size.
    Platform::writeNewFile(file, CompoundFileBuilder::build(nodes, 4096).bytes);
    return file;
}

} // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-email-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    const fs::path eml = writeEML(folder, static_cast<std::size_t>(3'600'000 * scale));
    // The generator's freed buffers would otherwise stay in this process's heap, be inherited by the
    // measured child and counted in its peak (and the peer's).
    ::malloc_trim(0);
    const Measure emlOurs = BenchSupport::timeInChild([&] {
        const Email::Message message = Email::read(eml);
        const fs::path out = folder / "calyxa-parts";
        fs::create_directories(out);
        std::unordered_set<std::string> used;
        for (const auto& attachment : message.attachments)
            Platform::writeNewFile(out / BakeEngine::uniqueName(attachment.name, "", used), attachment.data);
    });
    fs::create_directories(folder / "munpack-parts");
    const Measure emlPeer = BenchSupport::measurePeer("/usr/bin/munpack -q -C '" + (folder / "munpack-parts").string() +
                                                      "' '" + eml.string() + "' > /dev/null 2>&1");
    report(".eml, 40 Base64 attachments read and written", "munpack", emlOurs, emlPeer, fs::file_size(eml));

    const fs::path msg = writeMSG(folder, static_cast<std::size_t>(1'500'000 * scale));
    ::malloc_trim(0);
    const Measure msgOurs = BenchSupport::timeInChild([&] {
        if (OutlookMessage::read(msg).attachments.size() != 40)
            std::exit(1);
    });
    const Measure msgPeer = BenchSupport::measurePeer(
        "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
        "[o.openstream(p).read() for p in o.listdir()]\" '" + msg.string() + "'");
    report(".msg, 40 attachments read", "olefile", msgOurs, msgPeer, fs::file_size(msg));

    fs::remove_all(folder);
    return emlOurs.seconds < 0 || msgOurs.seconds < 0 ? 1 : 0;
}
