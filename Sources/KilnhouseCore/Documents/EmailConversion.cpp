/*
 * Turns one decoded message into an HTML page and, from that page, into the other document
 * formats, or unpacks its attachments into a ZIP. The convert function is the entry: it picks the
 * reader by file extension, then branches on the format. A ZIP goes through attachments and never
 * builds a page, HTML is the string from page written as it is, and the remaining formats parse
 * that same string into attributed text first. Header values stay encoded in the message and are
 * decoded with words at the point of use.
 */
#include <array>
#include <unordered_set>
#include <utility>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Email.h"
#include "KilnhouseCore/Documents/OutlookMessage.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

// A message as a page (header rows, body, attachment names) in any document format, or its
// attachments as a ZIP archive.
namespace KilnhouseCore::Email {
namespace {

namespace fs = std::filesystem;

// The label shown, then the key looked up in the headers. The order here is the order of the rows
// on the page, whatever order the message used.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> rows = {
    {{"From", "from"}, {"To", "to"}, {"Cc", "cc"}, {"Date", "date"}, {"Subject", "subject"}}};
constexpr std::size_t maxListedNames = 20;

// Splits at the last dot: "archive.tar.gz" gives "archive.tar" and "gz". A name without a dot, or
// with its last dot in front as in ".profile", is all stem.
std::pair<std::string, std::string> stemAndExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

void attachments(const Message& message, const fs::path& output, const ConversionContext& context) {
    if (message.attachments.empty())
        throw BakeError::document("This email has no attachments.");
    // The files are first written to a scratch folder because the archive is made from a folder.
    const fs::path folder = context.scratch("attachments");
    fs::create_directories(folder);
    std::unordered_set<std::string> used;
    for (const Attachment& attachment : message.attachments) {
        // Sanitised before the split, so path characters are gone before the name is joined to the
        // folder. The set carries the names used so far from one attachment to the next.
        const auto [stem, ext] = stemAndExtension(sanitize(attachment.name));
        Platform::writeNewFile(folder / BakeEngine::uniqueName(stem, ext, used), attachment.data);
    }
    BakeEngine::makeArchive(folder, output, context.job.get());
}

} // namespace

std::string page(const Message& message) {
    std::vector<std::string> headerRows;
    // Headers the message lacks get no row. Decoding comes before escaping, since an encoded word
    // can itself decode to "<" or "&".
    for (const auto& [label, header] : rows)
        if (const auto found = message.headers.find(header); found != message.headers.end())
            headerRows.push_back("<b>" + std::string(label) + ":</b> " + Platform::htmlEscaped(words(found->second)));

    std::string attachmentLine;
    if (!message.attachments.empty()) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < message.attachments.size() && i < maxListedNames; ++i)
            names.push_back(Platform::htmlEscaped(message.attachments[i].name));
        // With 25 attachments the line shows 20 names and an ellipsis; with exactly 20 there is no
        // ellipsis.
        if (message.attachments.size() > maxListedNames)
            names.emplace_back("\u2026");
        attachmentLine = "<hr><p><b>Attachments:</b> " + Platform::joined(names, ", ") + "</p>";
    }

    // Sanitising also drops event-handler attributes, which would otherwise run when the saved page
    // is opened in a browser.
    const std::string body =
        message.html ? DocumentConverter::sanitize(*message.html, true)
                     : "<pre style=\"white-space: pre-wrap; font: 12px system-ui, sans-serif\">" +
                           Platform::htmlEscaped(message.text.value_or("")) + "</pre>";
    // The HTML body, when there is one, wins over the plain text; with neither, the page holds an
    // empty pre block.
    return "<html><head><meta charset=\"utf-8\"></head><body><p>" + Platform::joined(headerRows, "<br>\n") +
           "</p><hr>" + body + attachmentLine + "</body></html>";
}

void convert(const SourceInfo& source, const fs::path& output, OutputFormat format,
             const ConversionContext& context) {
    const bool outlook = Platform::asciiLowercased(source.url.extension().string()) == ".msg";
    const Message message = outlook ? OutlookMessage::read(source.url) : read(source.url);
    if (format == OutputFormat::zip) {
        attachments(message, output, context);
        return;
    }
    const std::string html = page(message);
    if (format == OutputFormat::html) {
        Platform::writeNewFile(output, html);
        return;
    }
    // No folder for pictures: a message carries its own, and no file of the disk is one of them.
    const Platform::AttributedText text = DocumentConverter::html(html, {}, true);
    // Without a Subject header the document title falls back to the stem of the source file's
    // name.
    const auto subject = message.headers.find("subject");
    const std::string title =
        words(subject != message.headers.end() ? subject->second : BakeEngine::baseStem(source.url));
    DocumentConverter::write(text, format, output, title, context.job.get());
}

} // namespace KilnhouseCore::Email
