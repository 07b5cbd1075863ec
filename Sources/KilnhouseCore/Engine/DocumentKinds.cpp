/*
 * Converts document kinds and iWork applications to and from strings, and maps file extensions to
 * the kind the office suite opens. Parsing an unknown string gives nullopt, while the
 * enum-to-string switches return text for every value. Letter case is folded only in app(); the
 * other lookups match exactly, so "DOCX" misses in the extension table.
 */
#include "KilnhouseCore/Engine/DocumentKinds.h"

#include <initializer_list>

#include "Platform/Text.h"

namespace KilnhouseCore::OfficeEngine {

std::string_view rawValue(Kind kind) {
    switch (kind) {
    case Kind::text:
        return "text";
    case Kind::sheet:
        return "sheet";
    case Kind::slides:
        return "slides";
    case Kind::drawing:
        return "drawing";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "text";
}

std::optional<Kind> kindFromRawValue(std::string_view raw) {
    // Comparing through rawValue keeps each spelling in one place, but a new Kind must join this
    // list too, or its own string gives nullopt.
    for (Kind kind : {Kind::text, Kind::sheet, Kind::slides, Kind::drawing})
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

const std::unordered_map<std::string, Kind>& extensions() {
    // Built on the first call, with thread-safe initialisation, and const afterwards, so the
    // returned reference stays valid.
    static const std::unordered_map<std::string, Kind> table = [] {
        std::unordered_map<std::string, Kind> map;
        // emplace keeps an existing entry: an extension listed under two kinds would stay with the
        // earlier one.
        auto add = [&](Kind kind, std::initializer_list<const char*> names) {
            for (const char* name : names)
                map.emplace(name, kind);
        };
        add(Kind::text,
            {"doc",  "docx", "docm", "dot", "dotx", "odt", "ott", "rtf", "wpd", "wps", "lwp", "sxw",
             "fodt", "abw",  "hwp",  "cwk", "mcw",  "mwd", "mw",  "wn",  "wri", "sdw", "602", "nb"});
        add(Kind::sheet, {"xls", "xlsx", "xlsm", "xlsb", "xlt", "xltx", "ods", "ots", "fods", "sxc", "wk1",
                          "wks", "dbf", "123", "sdc"});
        add(Kind::slides,
            {"ppt", "pptx", "pptm", "pps", "ppsx", "pot", "potx", "odp", "otp", "fodp", "sxi", "sdd"});
        add(Kind::drawing,
            {"vsd", "vsdx", "vdx", "odg", "otg", "pub", "cdr", "wmf", "emf",  "cgm",  "fodg", "sxd", "sda",
             "qxp", "qxd",  "pmd", "pm6", "p65", "fh",  "fh8", "fh9", "fh10", "fh11", "zmf",  "cmx"});
        return map;
    }();
    return table;
}

} // namespace KilnhouseCore::OfficeEngine

namespace KilnhouseCore::IWorkBridge {

std::string_view rawValue(App app) {
    switch (app) {
    case App::pages:
        return "Pages";
    case App::numbers:
        return "Numbers";
    case App::keynote:
        return "Keynote";
    }
    return "Pages";
}

const std::array<App, 3>& allCases() {
    static constexpr std::array<App, 3> cases = {App::pages, App::numbers, App::keynote};
    return cases;
}

std::optional<App> app(std::string_view extension) {
    // A leading dot isn't stripped: "KEY" matches, ".key" gives nullopt.
    const std::string ext = Platform::asciiLowercased(extension);
    if (ext == "pages")
        return App::pages;
    if (ext == "numbers")
        return App::numbers;
    if (ext == "key" || ext == "keynote")
        return App::keynote;
    return std::nullopt;
}

std::string_view fileExtension(App app) {
    switch (app) {
    case App::pages:
        return "pages";
    case App::numbers:
        return "numbers";
    case App::keynote:
        // app() also accepts "keynote", so going from that extension to App and back yields "key".
        return "key";
    }
    return "pages";
}

} // namespace KilnhouseCore::IWorkBridge
