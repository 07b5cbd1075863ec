/*
 * Prints how many output formats are available, then a line for each file named on the command
 * line and the formats BakeEngine offers for them together.
 */
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/BakeEngine.h"
#include "KilnhouseCore/OutputFormat.h"

using namespace KilnhouseCore;

// Until the application's window exists, Calyxa tells what it makes of the files it is given.
int main(int argc, char** argv) {
    // Takes the locale from the user's environment; without this call a C++ program stays in the
    // "C" locale.
    std::setlocale(LC_ALL, "");
    std::vector<std::filesystem::path> files;
    // Starts at 1 to pass over the program's own name. Arguments that begin with a dash are
    // ignored, so "-x a.zip" leaves one file.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            files.push_back(std::filesystem::absolute(argv[i]));

    std::printf("Calyxa: %zu of %zu output formats are available on this computer.\n",
                OutputFormat::available().size(), OutputFormat::count);
    if (files.empty())
        return 0;

    const auto sources = BakeEngine::inspect(files);
    for (const SourceInfo& source : sources) {
        std::printf("%s: %s", source.url.filename().c_str(), source.detail.c_str());
        if (source.problem)
            std::printf(" (%s)", source.problem->c_str());
        std::printf("\n");
    }
    std::string offered;
    for (OutputFormat format : BakeEngine::commonRoutes(sources))
        offered += (offered.empty() ? "" : ", ") + std::string(format.title());
    std::printf("Every file can become: %s\n", offered.c_str());
    return 0;
}
