// Our 3MF packages as an independent reader, lib3mf, sees them.
#ifdef CALYXA_LIB3MF
#include <gtest/gtest.h>

#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelConverter.h"
#include "Model/COM/NMR_DLLInterfaces.h"
#include "TestSupport.h"

namespace ThreeMFLib3MFTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

namespace {

// Vertices and triangles of every mesh object lib3mf reads; none when it refuses the package.
std::optional<std::pair<unsigned long, unsigned long>> lib3mfCounts(const fs::path& file) {
    NMR::PLib3MFModel* model = nullptr;
    if (NMR::lib3mf_createmodel(&model) != 0)
        return std::nullopt;
    NMR::PLib3MFModelReader* reader = nullptr;
    // Both handles start as null so the cleanup can tell which were created, whichever step below
    // fails.
    NMR::PLib3MFModelResourceIterator* it = nullptr;
    std::optional<std::pair<unsigned long, unsigned long>> result;
    // Each call needs the one before it to have succeeded, and && stops at the first nonzero code.
    // The result then stays empty.
    if (NMR::lib3mf_model_queryreader(model, "3mf", &reader) == 0 &&
        NMR::lib3mf_reader_readfromfileutf8(reader, file.c_str()) == 0 &&
        NMR::lib3mf_model_getmeshobjects(model, &it) == 0) {
        // Set before the loop, so a package that reads well but holds no mesh objects gives 0 and
        // 0, distinct from a refused one.
        result.emplace(0, 0);
        BOOL more = false;
        // The iterator starts before the first object, so it has to move once before getcurrent.
        // It clears more at the end.
        while (NMR::lib3mf_resourceiterator_movenext(it, &more) == 0 && more) {
            NMR::PLib3MFModelResource* resource = nullptr;
            NMR::lib3mf_resourceiterator_getcurrent(it, &resource);
            DWORD vertices = 0, triangles = 0;
            NMR::lib3mf_meshobject_getvertexcount(resource, &vertices);
            NMR::lib3mf_meshobject_gettrianglecount(resource, &triangles);
            result->first += vertices;
            result->second += triangles;
            NMR::lib3mf_release(resource);
        }
    }
    if (it)
        NMR::lib3mf_release(it);
    if (reader)
        NMR::lib3mf_release(reader);
    NMR::lib3mf_release(model);
    return result;
}

} // namespace

TEST(ThreeMF, Lib3mfReadsOurPackages) {
    const fs::path sample = "/usr/share/assimp/models/Collada/teapot_instancenodes.DAE";
    if (!fs::exists(sample))
        GTEST_SKIP() << "assimp-testmodels is missing";
    const TestSupport::TemporaryFolder folder;
    ModelConverter::convert(SourceInfo(sample), folder / "teapots.3mf", OutputFormat::threeMF);
    // The expected numbers come from opening the source again, not from the package. Equal counts
    // mean that writing neither merged nor dropped vertices or triangles.
    const auto [positions, indices] = MeshBuilder::triangles(ModelConverter::open(sample));
    const auto counts = lib3mfCounts(folder / "teapots.3mf");
    // An assertion, since the optional is dereferenced below.
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->first, positions.size());
    EXPECT_EQ(counts->second, indices.size() / 3);
}
#endif

} // namespace ThreeMFLib3MFTestsFile
