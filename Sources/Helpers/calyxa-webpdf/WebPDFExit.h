#pragma once

// How calyxa-webpdf ends; the core turns each into its sentence. Plain C++: the core includes it.
namespace WebPDFExit {
inline constexpr int printed = 0;
inline constexpr int badArguments = 2;
inline constexpr int notOpened = 3;  // the page is missing, outside the readable folder or failed to load
inline constexpr int notLaidOut = 4; // the engine couldn't start or its renderer ended
inline constexpr int notSaved = 5;   // printing failed or left no PDF
} // namespace WebPDFExit
