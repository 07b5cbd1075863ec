#include <cstdio>

#include "KilnhouseCore/OutputFormat.h"

using KilnhouseCore::OutputFormat;

int main(int, char**) {
    const auto formats = OutputFormat::available();
    std::printf("Calyxa: %zu of %zu output formats are available on this computer.\n", formats.size(),
                OutputFormat::count);
    return 0;
}
