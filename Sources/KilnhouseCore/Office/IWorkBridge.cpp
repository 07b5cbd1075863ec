/*
 * Reports each application as absent and answers a conversion with a document error naming the
 * application; no file is read or written.
 */
#include "KilnhouseCore/Office/IWorkBridge.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore::IWorkBridge {

bool installed(App) { return false; }

void convert(const std::filesystem::path&, App app, OutputFormat, const std::filesystem::path&,
             const ConversionContext&) {
    throw BakeError::document(std::string(rawValue(app)) + " isn't installed on this computer.");
}

} // namespace KilnhouseCore::IWorkBridge
