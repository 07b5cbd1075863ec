#pragma once

#include <filesystem>

#include "KilnhouseCore/Engine/DocumentKinds.h"

namespace KilnhouseCore {
class OutputFormat;
struct ConversionContext;
} // namespace KilnhouseCore

namespace KilnhouseCore::IWorkBridge {

// Always false here.
bool installed(App app);

// Fails with "<App> isn't installed on this computer.": the applications don't exist here.
[[noreturn]] void convert(const std::filesystem::path& source, App app, OutputFormat format,
                          const std::filesystem::path& destination, const ConversionContext& context);

} // namespace KilnhouseCore::IWorkBridge
