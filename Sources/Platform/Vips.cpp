#include "Platform/Vips.h"

#include <vips/vips.h>

#include "Platform/Failure.h"

namespace Platform {
namespace {

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

void ensureVips() {
    static const bool started = [] {
        if (VIPS_INIT("calyxa") != 0)
            return false;
        // Loaders built on libraries not hardened against hostile files stay off.
        vips_block_untrusted_set(TRUE);
        vips_leak_set(FALSE);
        // Warnings about odd files are answered by our own sentences, not printed to the terminal.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK & ~G_LOG_LEVEL_ERROR), ignoreLog, nullptr);
        return true;
    }();
    if (!started)
        throw Failure("The image library couldn't start.");
}

void ensureVipsForConverting() {
    ensureVips();
    static const bool tuned = (vips_cache_set_max(0), vips_concurrency_set(1), true);
    (void)tuned;
}

} // namespace Platform
