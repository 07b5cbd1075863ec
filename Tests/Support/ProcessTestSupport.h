#pragma once

// The machine's process table as /proc shows it, for tests that check what a run left behind.
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace TestSupport {

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    std::string name;        // the kernel's short name
    std::string commandLine; // arguments joined by spaces
};

// Every process that could be read; one that ends while it is read is left out.
inline std::vector<Process> processes() {
    std::vector<Process> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // pid (name) state ppid pgrp ...: the name may hold spaces and parentheses.
        const std::string stat = readFile(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        Process process;
        std::istringstream fields(stat.substr(close + 1));
        fields >> process.state >> process.parent >> process.group;
        process.pid = std::stoi(id);
        process.name = stat.substr(open + 1, close - open - 1);
        process.commandLine = readFile(entry.path() / "cmdline");
        std::replace(process.commandLine.begin(), process.commandLine.end(), '\0', ' ');
        found.push_back(std::move(process));
    }
    return found;
}

} // namespace TestSupport
