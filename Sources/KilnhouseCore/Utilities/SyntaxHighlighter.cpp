/*
 * Holds the fixed set of file extensions that count as source code, for quick membership tests.
 */
#include "KilnhouseCore/Utilities/SyntaxHighlighter.h"

namespace KilnhouseCore::SyntaxHighlighter {

// Look-ups are exact, so the caller has to lower-case the extension and drop its dot: "cpp" is
// found, "CPP" and ".cpp" aren't.
const std::unordered_set<std::string>& codeExtensions() {
    // Built on the first call, once even with several threads, and kept until the program ends, so
    // the returned reference stays valid.
    static const std::unordered_set<std::string> extensions = {
        "swift", "c",      "h",      "m",     "mm",      "cpp",   "cc",          "cxx",  "hpp",  "hh",
        "java",  "kt",     "kts",    "cs",    "go",      "rs",    "py",          "rb",   "php",  "js",
        "mjs",   "cjs",    "ts",     "tsx",   "jsx",     "sh",    "zsh",         "bash", "fish", "pl",
        "lua",   "r",      "scala",  "dart",  "sql",     "css",   "scss",        "less", "json", "yaml",
        "yml",   "toml",   "ini",    "xml",   "html",    "htm",   "vue",         "svelte", "zig", "nim",
        "hs",    "ex",     "exs",    "erl",   "clj",     "groovy", "gradle",     "ps1",  "bat",  "cmd",
        "asm",   "s",      "vb",     "fs",    "ml",      "jl",    "tf",          "proto", "graphql", "makefile",
        "cmake", "f90",    "f95",    "f03",   "f",       "applescript", "ino",   "sol",  "v",    "sv",
        "vhd",   "elm",    "purs",   "rkt",   "lisp",    "scm",   "fsx",         "cr",   "d"};
    return extensions;
}

} // namespace KilnhouseCore::SyntaxHighlighter
