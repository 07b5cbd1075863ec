/*
 * Holds the current implementation of each converter service and the shared errors for conversions
 * that aren't available. A getter and its matching install overload meet in one slot per
 * interface, so an installed object takes effect at the next getter call. Until then, or after a
 * null install, the getter hands out the interface's own default object.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Engine/BakeError.h"

// The default of each service lives in its subsystem's folder (Data/DataServices.cpp,
// Media/MediaServices.cpp...), so the work that builds a subsystem replaces one file.
namespace KilnhouseCore {

void NotYet::convert(const Path& source, OutputFormat format) {
    throw BakeError::document(source.filename().string() + " can't be converted to " +
                              std::string(format.title()) + " yet.");
}

// The empty check must come first, since front() on an empty span is undefined. Otherwise the
// message names just the first source, however many there are.
void NotYet::convert(std::span<const SourceInfo> sources, OutputFormat format) {
    if (sources.empty())
        throw BakeError::document("There is nothing to convert.");
    convert(sources.front().url, format);
}

void NotYet::read(const Path& source) {
    throw BakeError::image("Calyxa can't read the picture in " + source.filename().string() + " yet.");
}

namespace {

// The fallback is a plain Interface object, so a service must stay default-constructible and have
// no pure virtual methods.
template <class Interface> struct Slot {
    std::unique_ptr<Interface> installed;
    Interface fallback;
    Interface& get() { return installed ? *installed : fallback; }
};

// The local static is built on first use, so a service can be reached even during another file's
// static initialization. Its construction is thread-safe, but later changes to the slot take no
// lock.
template <class Interface> Slot<Interface>& slot() {
    static Slot<Interface> instance;
    return instance;
}

} // namespace

namespace Services {
DataServices& data() { return slot<DataServices>().get(); }
ImageServices& image() { return slot<ImageServices>().get(); }
DocumentServices& document() { return slot<DocumentServices>().get(); }
OfficePDFServices& officePDF() { return slot<OfficePDFServices>().get(); }
MediaServices& media() { return slot<MediaServices>().get(); }
RecordServices& records() { return slot<RecordServices>().get(); }
GeoServices& geo() { return slot<GeoServices>().get(); }
ModelFontServices& modelFont() { return slot<ModelFontServices>().get(); }
UtilityServices& utility() { return slot<UtilityServices>().get(); }
ContributedServices& contributed() {
    return slot<ContributedServices>().get();
}

// Installing takes ownership and destroys the service installed before, so a reference kept from
// an earlier getter call may dangle. Fetch the service again after an install.
void install(std::unique_ptr<DataServices> s) { slot<DataServices>().installed = std::move(s); }
void install(std::unique_ptr<ImageServices> s) { slot<ImageServices>().installed = std::move(s); }
void install(std::unique_ptr<DocumentServices> s) { slot<DocumentServices>().installed = std::move(s); }
void install(std::unique_ptr<OfficePDFServices> s) { slot<OfficePDFServices>().installed = std::move(s); }
void install(std::unique_ptr<MediaServices> s) { slot<MediaServices>().installed = std::move(s); }
void install(std::unique_ptr<RecordServices> s) { slot<RecordServices>().installed = std::move(s); }
void install(std::unique_ptr<GeoServices> s) { slot<GeoServices>().installed = std::move(s); }
void install(std::unique_ptr<ModelFontServices> s) { slot<ModelFontServices>().installed = std::move(s); }
void install(std::unique_ptr<UtilityServices> s) { slot<UtilityServices>().installed = std::move(s); }
void install(std::unique_ptr<ContributedServices> s) {
    slot<ContributedServices>().installed = std::move(s);
}
} // namespace Services

} // namespace KilnhouseCore
