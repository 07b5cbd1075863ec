#include "KilnhouseCore/Office/XLSX.h"

#include <exception>
#include <map>
#include <optional>
#include <string_view>

#include "KilnhouseCore/Office/ZipMembers.h"
#include "Platform/XMLEvents.h"

namespace fs = std::filesystem;
using Platform::XMLEvents::Attributes;

namespace KilnhouseCore::XLSX {
namespace {

// The workbook part and its relationships are small; anything larger isn't a workbook we list.
constexpr std::size_t workbookLimit = 16777216;

// Relationship id to package path. Targets are relative to the workbook's folder unless they start
// with "/"; ".." is left as written.
std::map<std::string, std::string, std::less<>> relationships(const fs::path& url) {
    std::map<std::string, std::string, std::less<>> paths;
    const auto rels = ZipMembers::read(url, "xl/_rels/workbook.xml.rels", workbookLimit);
    if (!rels || rels->empty())
        return paths;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (!name.ends_with("Relationship") || attributes.empty())
            return;
        const auto id = Platform::XMLEvents::attribute(attributes, "Id");
        const auto target = Platform::XMLEvents::attribute(attributes, "Target");
        if (!id || !target)
            return;
        paths.insert_or_assign(std::string(*id), target->starts_with('/') ? std::string(target->substr(1))
                                                                          : "xl/" + std::string(*target));
    };
    Platform::XMLEvents::parse(*rels, handlers, workbookLimit); // entries before an error stand
    return paths;
}

// "r:id", else the first attribute whose name ends with ":id" (producers pick their own prefixes).
std::string_view relationshipId(const Attributes& attributes) {
    if (const auto id = Platform::XMLEvents::attribute(attributes, "r:id"))
        return *id;
    for (const auto& attribute : attributes)
        if (attribute.name.ends_with(":id"))
            return attribute.value;
    return {};
}

} // namespace

std::vector<Sheet> sheets(const fs::path& url) {
    std::vector<Sheet> result;
    try {
        const auto workbook = ZipMembers::read(url, "xl/workbook.xml", workbookLimit);
        if (!workbook || workbook->empty())
            return result;
        const auto paths = relationships(url);
        Platform::XMLEvents::Handlers handlers;
        handlers.onStart = [&](std::string_view name, const Attributes& attributes) {
            if ((name != "sheet" && !name.ends_with(":sheet")) || attributes.empty())
                return;
            const auto sheetName = Platform::XMLEvents::attribute(attributes, "name");
            if (!sheetName)
                return;
            const auto found = paths.find(relationshipId(attributes));
            std::string path = found != paths.end()
                                   ? found->second
                                   : "xl/worksheets/sheet" + std::to_string(result.size() + 1) + ".xml";
            result.push_back({std::string(*sheetName), std::move(path)});
        };
        Platform::XMLEvents::parse(*workbook, handlers, workbookLimit); // sheets before an error stand
    } catch (const std::exception&) {
        return {}; // only allocation can throw here; inspection never fails on a workbook
    }
    return result;
}

std::vector<std::string> sheetNames(const fs::path& url) {
    std::vector<std::string> names;
    for (auto& sheet : sheets(url))
        names.push_back(std::move(sheet.name));
    return names;
}

} // namespace KilnhouseCore::XLSX
