// Imports one OBJ, STL, PLY or COLLADA file with assimp and streams its meshes to standard output.
// assimp parses untrusted files, so it runs here, in a process the core can limit and kill, never
// in the core itself.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <assimp/BaseImporter.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/importerdesc.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "MeshStreamFormat.h"
#include "Platform/ConfinedFolder.h"

namespace fs = std::filesystem;

namespace {

// Reads one file the confined folder opened; assimp only ever reads.
class ConfinedStream : public Assimp::IOStream {
  public:
    explicit ConfinedStream(Platform::OpenedFile file) : file_(std::move(file)) {}

    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0)
            return 0;
        const std::uint64_t wanted = std::uint64_t(size) * count;
        if (wanted / size != count)
            return 0;
        std::uint64_t done = 0;
        char* into = static_cast<char*>(buffer);
        while (done < wanted) {
            const ssize_t got = ::pread(file_.descriptor.get(), into + done, wanted - done, off_t(at_ + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += std::uint64_t(got);
        }
        // Only whole items count, as fread counts them.
        at_ += done - done % size;
        return done / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        std::uint64_t base = 0;
        if (origin == aiOrigin_CUR)
            base = at_;
        else if (origin == aiOrigin_END)
            base = file_.size;
        else if (origin != aiOrigin_SET)
            return aiReturn_FAILURE;
        if (offset > file_.size || base + offset > file_.size)
            return aiReturn_FAILURE;
        at_ = base + offset;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return size_t(at_); }
    size_t FileSize() const override { return size_t(file_.size); }
    void Flush() override {}

  private:
    Platform::OpenedFile file_;
    std::uint64_t at_ = 0;
};

// Files the importers may open: only regular files inside the source's own folder tree, by the same
// rule the core follows for every reference (no absolute path elsewhere, no ".." above the folder,
// no link). Anything else is missing to assimp, as an mtllib naming a file elsewhere should be.
class ConfinedIOSystem : public Assimp::IOSystem {
  public:
    explicit ConfinedIOSystem(const fs::path& folder) : folder_(folder.string()), confined_(folder) {}

    bool Exists(const char* file) const override { return opened(file).has_value(); }
    char getOsSeparator() const override { return '/'; }

    Assimp::IOStream* Open(const char* file, const char* mode) override {
        if (!mode || std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+'))
            return nullptr;
        auto found = opened(file);
        return found ? new ConfinedStream(std::move(*found)) : nullptr;
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

  private:
    // The importers name files by the source's folder (given to assimp as a full path) and what the
    // file wrote after it; a bare name means the source's folder too, never the working folder.
    std::optional<Platform::OpenedFile> opened(const char* file) const {
        if (!file)
            return std::nullopt;
        std::string_view name(file);
        const std::string prefix = folder_ == "/" ? folder_ : folder_ + "/";
        if (name.starts_with(prefix))
            name.remove_prefix(prefix.size());
        else if (name.starts_with('/'))
            return std::nullopt;
        return confined_.open(name);
    }

    std::string folder_;
    Platform::ConfinedFolder confined_;
};

struct Out {
    std::vector<char> buffer;
    void bytes(const void* data, std::size_t n) {
        const char* p = static_cast<const char*>(data);
        buffer.insert(buffer.end(), p, p + n);
        if (buffer.size() > (1u << 20))
            flush();
    }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u32(std::uint32_t v) { bytes(&v, 4); }
    void u64(std::uint64_t v) { bytes(&v, 8); }
    void f(float v) { bytes(&v, 4); }
    void text(const std::string& s) {
        u32(std::uint32_t(s.size()));
        bytes(s.data(), s.size());
    }
    void flush() {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::write(1, buffer.data() + done, buffer.size() - done);
            if (n <= 0)
                std::_Exit(MeshStreamFormat::exitUnreadable);
            done += std::size_t(n);
        }
        buffer.clear();
    }
};

bool wanted(const aiImporterDesc* info, bool scene) {
    if (!info || !info->mFileExtensions)
        return false;
    const std::string extensions = std::string(" ") + info->mFileExtensions + " ";
    if (scene)
        return extensions.find(" dae ") != std::string::npos;
    return extensions.find(" obj ") != std::string::npos || extensions.find(" stl ") != std::string::npos ||
           extensions.find(" ply ") != std::string::npos;
}

bool finite(const aiVector3D& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void writeMesh(Out& out, const aiScene& scene, const aiMesh& mesh, const aiMatrix4x4& world) {
    out.u8('M');
    out.text(mesh.mName.C_Str());
    const unsigned count = mesh.mNumVertices;
    out.u32(count);
    const bool normals = mesh.mNormals != nullptr;
    const bool colors = mesh.mColors[0] != nullptr;
    out.u8(std::uint8_t((normals ? 1 : 0) | (colors ? 2 : 0)));
    // assimp is row-major with column vectors: a1..a4 is the first row.
    const float m[16] = {world.a1, world.b1, world.c1, world.d1, world.a2, world.b2, world.c2, world.d2,
                         world.a3, world.b3, world.c3, world.d3, world.a4, world.b4, world.c4, world.d4};
    out.bytes(m, sizeof m);
    for (unsigned i = 0; i < count; ++i) {
        if (!finite(mesh.mVertices[i]))
            std::_Exit(MeshStreamFormat::exitUnreadable);
        out.bytes(&mesh.mVertices[i], 12);
    }
    if (normals)
        for (unsigned i = 0; i < count; ++i) {
            aiVector3D n = mesh.mNormals[i];
            if (!finite(n))
                n = aiVector3D(0, 0, 0);
            out.bytes(&n, 12);
        }
    if (colors)
        for (unsigned i = 0; i < count; ++i)
            out.bytes(&mesh.mColors[0][i], 16);
    // Faces by kind, in one submesh each.
    std::vector<std::uint32_t> kinds[3];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices < 1 || face.mNumIndices > 3)
            continue;
        auto& list = kinds[face.mNumIndices - 1];
        list.insert(list.end(), face.mIndices, face.mIndices + face.mNumIndices);
    }
    const aiMaterial* material =
        mesh.mMaterialIndex < scene.mNumMaterials ? scene.mMaterials[mesh.mMaterialIndex] : nullptr;
    aiColor4D diffuse;
    const bool hasColor = material && aiGetMaterialColor(material, AI_MATKEY_COLOR_DIFFUSE, &diffuse) == AI_SUCCESS;
    std::uint32_t submeshes = 0;
    for (const auto& list : kinds)
        submeshes += list.empty() ? 0 : 1;
    out.u32(submeshes);
    for (int k = 2; k >= 0; --k) {
        if (kinds[k].empty())
            continue;
        out.u8(std::uint8_t(k));
        out.u32(std::uint32_t(kinds[k].size()));
        out.bytes(kinds[k].data(), kinds[k].size() * 4);
        out.u8(hasColor ? 1 : 0);
        if (hasColor) {
            aiString name;
            material->Get(AI_MATKEY_NAME, name);
            out.text(name.C_Str());
            out.f(diffuse.r);
            out.f(diffuse.g);
            out.f(diffuse.b);
            out.f(diffuse.a);
            out.u8(0);
        }
    }
}

void walk(Out& out, const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent, int depth,
          std::uint64_t& visits) {
    // Instanced nodes can fan out; the vertex budget below ends that too, this ends deep chains.
    if (depth > 256 || ++visits > 1'000'000)
        std::_Exit(MeshStreamFormat::exitUnreadable);
    const aiMatrix4x4 world = parent * node.mTransformation;
    for (unsigned i = 0; i < node.mNumMeshes; ++i)
        if (node.mMeshes[i] < scene.mNumMeshes)
            writeMesh(out, scene, *scene.mMeshes[node.mMeshes[i]], world);
    for (unsigned i = 0; i < node.mNumChildren; ++i)
        walk(out, scene, *node.mChildren[i], world, depth + 1, visits);
}

std::uint64_t placedVertices(const aiScene& scene, const aiNode& node, int depth, std::uint64_t& visits) {
    if (depth > 256 || ++visits > 1'000'000)
        return MeshStreamFormat::maxVertices + 1;
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < node.mNumMeshes; ++i)
        if (node.mMeshes[i] < scene.mNumMeshes)
            sum += scene.mMeshes[node.mMeshes[i]]->mNumVertices;
    for (unsigned i = 0; i < node.mNumChildren && sum <= MeshStreamFormat::maxVertices; ++i)
        sum += placedVertices(scene, *node.mChildren[i], depth + 1, visits);
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return MeshStreamFormat::exitUnreadable;
#if !defined(__SANITIZE_ADDRESS__)
    {
        rlimit limit{std::uint64_t(6) << 30, std::uint64_t(6) << 30};
        ::setrlimit(RLIMIT_AS, &limit);
    }
#endif
    const bool sceneKind = std::strcmp(argv[2], "scene") == 0;
    std::error_code ec;
    const fs::path source = fs::canonical(argv[1], ec);
    if (ec)
        return MeshStreamFormat::exitUnreadable;

    Assimp::Importer importer;
    // Only the importers we route to: assimp's other readers never see the file.
    std::vector<Assimp::BaseImporter*> others;
    for (std::size_t i = 0; i < importer.GetImporterCount(); ++i)
        if (!wanted(importer.GetImporterInfo(i), sceneKind))
            others.push_back(importer.GetImporter(i));
    // Unregistered importers are ours to delete.
    std::vector<std::unique_ptr<Assimp::BaseImporter>> owned;
    for (auto* other : others)
        if (importer.UnregisterLoader(other) == aiReturn_SUCCESS)
            owned.emplace_back(other);
    importer.SetIOHandler(new ConfinedIOSystem(source.parent_path()));
    const aiScene* scene =
        importer.ReadFile(source.string(), aiProcess_Triangulate | aiProcess_ValidateDataStructure);
    if (!scene || !scene->mRootNode)
        return MeshStreamFormat::exitUnreadable;
    std::uint64_t visits = 0;
    if (placedVertices(*scene, *scene->mRootNode, 0, visits) > MeshStreamFormat::maxVertices)
        return MeshStreamFormat::exitTooManyVertices;

    Out out;
    out.bytes(MeshStreamFormat::magic, 8);
    visits = 0;
    walk(out, *scene, *scene->mRootNode, aiMatrix4x4(), 0, visits);
    out.u8('E');
    // The root node stands for the file; its children are the scene's top-level objects.
    const aiNode& root = *scene->mRootNode;
    out.u64(root.mNumMeshes > 0 ? root.mNumMeshes + root.mNumChildren : std::max(root.mNumChildren, 0u));
    out.flush();
    return 0;
}
