#pragma once

// The image library is started once per process, for every component that reads or writes pixels.
namespace Platform {

// Starts the image library on first use; later calls only repeat the answer. Throws Failure
// when the library can't start.
void ensureVips();

} // namespace Platform
