#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"

// Web pages printed to PDF by a browser engine, offline, in the calyxa-webpdf helper program.
namespace KilnhouseCore::WebRenderer {

// True when the helper program is found, unless KILNHOUSE_WEB_RENDERER is "off": then documents take
// the text system's road. Any thread.
bool canRender();

// Prints the local file `page` as a new PDF at `output`, at the locale's paper with 40 pt margins. The
// engine reads only regular files under `readAccess`, runs no scripts and reaches no network. Waits
// at most 180 seconds; cancelling the job stops the helper. Throws BakeError.
void pdf(const std::filesystem::path& page, const std::filesystem::path& readAccess,
         const std::filesystem::path& output, const std::shared_ptr<BakeJob>& job);

// The src of img and source elements and the href of link elements, in page order, as the page's
// parsed tree holds them (nothing from comments, scripts or other markup).
std::vector<std::string> resourceReferences(std::string_view page);

// Copies the regular files the page's references name inside `sourceFolder` to the same relative
// places in `into`, up to 512 MB in all. A reference resolves below the folder only: never through a
// link, never to a folder or special file, never by an address with a scheme, a rooted path or a
// climb out. What can't be copied is left out; the page then renders without it.
void copyResources(std::string_view page, const std::filesystem::path& sourceFolder,
                   const std::filesystem::path& into);

namespace testing {
// Replaces the 180-second limit; none restores it.
void setTimeLimit(std::optional<double> seconds);
// Replaces the 512 MB copying budget; none restores it.
void setCopyBudget(std::optional<std::uint64_t> bytes);
} // namespace testing

} // namespace KilnhouseCore::WebRenderer

namespace KilnhouseCore::DocumentConverter {

// A web page ("html", "htm", "xhtml") or Markdown ("md", "markdown"; `ext` lowercased) rendered into
// the PDF `destination`: the page sanitised, or Markdown's page with its style sheet, into a scratch
// folder of `context.work` with the local resources it names, then printed by the web renderer.
// Errors: plainText's sentence, the renderer's sentences, filesystem errors of the scratch folder. Web
// archives render from their unpacked copy.
void webPDF(const std::filesystem::path& source, std::string_view ext,
            const std::filesystem::path& destination, const ConversionContext& context);

} // namespace KilnhouseCore::DocumentConverter
