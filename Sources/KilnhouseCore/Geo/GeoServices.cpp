#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Geo/Geo.h"

namespace KilnhouseCore {

// GPX, KML, KMZ, GeoJSON and TCX sources that no contributed reader owns.
void GeoServices::convert(const SourceInfo& s, const Path& target, OutputFormat f, const ConversionContext& context) {
    checkCancelled(context.job.get());
    const Geo::Features features = Geo::read(s.url);
    checkCancelled(context.job.get());
    Geo::write(features, f, target);
}

} // namespace KilnhouseCore
