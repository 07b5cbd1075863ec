#pragma once

// The image library is started once per process, for every component that reads or writes pixels.
namespace Platform {

// Starts the image library on first use; later calls only repeat the answer. Throws Failure
// when the library can't start.
void ensureVips();

// The same, set up for converting: each picture is decoded once, so cached operations only hold on to
// its pixels; and the decoders and encoders that dominate the work run on one thread each, so more
// pipeline threads mostly add buffers and allocator arenas. Both keep the memory of a decode near the
// size of its output. The settings are the process's from then on.
void ensureVipsForConverting();

} // namespace Platform
