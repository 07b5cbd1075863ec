// A test program that dies of a signal prints the crashing thread's stack first, so a crash seen once
// on a build machine can be traced from its log. The sanitizer build has its own reports.
#ifndef CALYXA_SANITIZED
#include <execinfo.h>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

void printStack(int signal) {
    constexpr char head[] = "\n*** fatal signal; stack of the crashing thread:\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, head, sizeof head - 1);
    const char* name = ::strsignal(signal);
    written = ::write(STDERR_FILENO, name, std::strlen(name));
    written = ::write(STDERR_FILENO, "\n", 1);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

const bool installed = [] {
    // backtrace loads its unwinder on first use, which must not happen inside the handler.
    void* frame[1];
    ::backtrace(frame, 1);
    struct sigaction action {};
    action.sa_handler = printStack;
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
    return true;
}();

} // namespace
#endif
