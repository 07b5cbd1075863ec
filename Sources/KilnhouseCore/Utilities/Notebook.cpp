/*
 * Parses a Jupyter notebook's JSON into a language and a list of cells, then writes these out in
 * the form asked for. Conversion is a chain: cells become a Python script, or Markdown, which
 * becomes an HTML page, which becomes styled text for the remaining document formats. Each format
 * leaves the chain at its own stage, so a change to the Markdown also shows in HTML and in every
 * later format. The outer structure is read strictly and refused when wrong, while odd values
 * inside a cell fall back to defaults or empty text.
 */
#include "KilnhouseCore/Utilities/Notebook.h"

#include <system_error>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore::Notebook {
namespace {

using F = OutputFormat;

// A list of texts joined, or a text; anything else is empty.
std::string textValue(const DataValue* value) {
    if (!value)
        return {};
    if (value->isString())
        return std::string(value->text());
    if (!value->isArray())
        return {};
    std::string out;
    for (const DataValue& item : value->items()) {
        if (!item.isString())
            return {};
        out += item.text();
    }
    return out;
}

// The first form that fits wins: a "text" entry, then "text/plain" under "data", then an error's
// name and message. An "ename" of KeyError with an "evalue" of x gives "KeyError: x". A picture
// without a plain-text form gives none, which differs from an output whose text is empty.
std::optional<std::string> outputText(const DataValue& output) {
    if (output.find("text"))
        return textValue(output.find("text"));
    if (const DataValue* data = output.find("data"); data && data->isObject() && data->find("text/plain"))
        return textValue(data->find("text/plain"));
    if (const DataValue* name = output.find("ename"); name && name->isString()) {
        const DataValue* value = output.find("evalue");
        return std::string(name->text()) + ": " +
               (value && value->isString() ? std::string(value->text()) : "");
    }
    return std::nullopt;
}

// The kernel's language is preferred to the name under "language_info"; a missing or wrongly typed
// entry moves on to the next choice and finally to "python".
std::string language(const DataValue& notebook) {
    const DataValue* metadata = notebook.find("metadata");
    if (!metadata || !metadata->isObject())
        return "python";
    if (const DataValue* kernel = metadata->find("kernelspec"); kernel && kernel->isObject())
        if (const DataValue* name = kernel->find("language"); name && name->isString())
            return std::string(name->text());
    if (const DataValue* info = metadata->find("language_info"); info && info->isObject())
        if (const DataValue* name = info->find("name"); name && name->isString())
            return std::string(name->text());
    return "python";
}

// Only line breaks go, so the indentation of the first line survives.
std::string trimmedLineBreaks(std::string_view text) {
    const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
    while (!text.empty() && isBreak(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBreak(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace

// Broken JSON, a top level that isn't an object, a missing cell list or a single cell that isn't
// an object refuses the whole notebook. A cell without a "cell_type" string keeps the default kind
// and counts as code.
std::pair<std::string, std::vector<Cell>> cells(std::string_view bytes, std::string_view name) {
    const auto unreadable = [name] {
        return BakeError::document(std::string(name) + " isn't a readable Jupyter notebook.");
    };
    DataValue notebook;
    try {
        notebook = JSONText(bytes).parse();
    } catch (const JSONText::Failure&) {
        throw unreadable();
    }
    if (!notebook.isObject())
        throw unreadable();
    const DataValue* list = notebook.find("cells");
    if (!list || !list->isArray())
        throw unreadable();
    std::vector<Cell> result;
    for (const DataValue& item : list->items()) {
        if (!item.isObject())
            throw unreadable();
        Cell cell;
        if (const DataValue* kind = item.find("cell_type"); kind && kind->isString())
            cell.kind = std::string(kind->text());
        cell.source = textValue(item.find("source"));
        if (const DataValue* outputs = item.find("outputs"); outputs && outputs->isArray()) {
            // Outputs are taken all or none: one entry that isn't an object leaves the cell
            // without outputs, which is why they are checked in a pass of their own first.
            bool allObjects = true;
            for (const DataValue& output : outputs->items())
                allObjects = allObjects && output.isObject();
            if (allObjects)
                for (const DataValue& output : outputs->items())
                    if (auto text = outputText(output))
                        cell.outputs.push_back(std::move(*text));
        }
        result.push_back(std::move(cell));
    }
    return {language(notebook), std::move(result)};
}

std::pair<std::string, std::vector<Cell>> cells(const std::filesystem::path& path) {
    const std::optional<std::string> bytes = Platform::regularFileBytes(path, maxNotebookBytes);
    if (!bytes)
        throw BakeError::document(path.filename().string() + " isn't a readable Jupyter notebook.");
    return cells(*bytes, path.filename().string());
}

// Cells are parted by a blank line. A code cell becomes a fenced block tagged with the language,
// followed by a second, untagged block for its outputs if it has some. Cells of any other kind are
// copied as they stand. No cells at all give a single line feed.
std::string markdown(const std::string& language, const std::vector<Cell>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        const Cell& cell = cells[i];
        if (cell.kind != "code") {
            out += cell.source;
            continue;
        }
        out += "```" + language + "\n" + cell.source + "\n```";
        if (cell.outputs.empty())
            continue;
        std::string joined;
        for (std::size_t n = 0; n < cell.outputs.size(); ++n) {
            if (n > 0)
                joined += '\n';
            joined += cell.outputs[n];
        }
        // Outputs often end in a line feed; trimming the joined text keeps blank lines from
        // opening or closing the block.
        out += "\n\n```\n" + trimmedLineBreaks(joined) + "\n```";
    }
    out += '\n';
    return out;
}

// Code cells follow a "# %%" marker unchanged; other cells have every line turned into a comment
// so that the script still runs. A text of "a", a line feed and "b" becomes "# a" and "# b", and
// an empty one still gets a lone "# ".
std::string script(const std::vector<Cell>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        const Cell& cell = cells[i];
        if (cell.kind == "code") {
            out += "# %%\n" + cell.source;
            continue;
        }
        out += "# %% [markdown]\n";
        std::string_view rest = cell.source;
        while (true) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A carriage return is dropped only as half of a CR LF pair; on the last line, which
            // has no line feed, it stays.
            if (end != std::string_view::npos && line.ends_with('\r'))
                line.remove_suffix(1);
            out += "# ";
            out += line;
            if (end == std::string_view::npos)
                break;
            out += '\n';
            rest.remove_prefix(end + 1);
        }
    }
    out += '\n';
    return out;
}

// The script is made from the cells directly, before any Markdown exists. The text is complete
// before a file is written, so an unreadable notebook leaves no target behind.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context) {
    const auto [language, list] = cells(source.url);
    if (format == F::python) {
        Platform::writeNewFile(target, script(list));
        return;
    }
    const std::string document = markdown(language, list);
    if (format == F::md) {
        Platform::writeNewFile(target, document);
        return;
    }
    const std::string page = Markdown::html(document);
    if (format == F::html) {
        Platform::writeNewFile(target, page);
        return;
    }
    // The notebook's own folder goes along with the page, since the HTML text by itself doesn't
    // tell where the notebook lay.
    const Platform::AttributedText text = DocumentConverter::html(page, source.url.parent_path(), true);
    DocumentConverter::write(text, format, target, BakeEngine::baseStem(source.url), context.job.get());
}

} // namespace KilnhouseCore::Notebook
