#pragma once

// Shared by the TGA, PSD and OpenEXR tests: the independent tools that make references and read
// outputs back, and small byte helpers.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace CodecTestSupport {

// Debian's own interpreter, where python3-pil and python3-psd-tools live (a PATH python may not have them).
inline const std::string python = "/usr/bin/python3";

inline bool hasPythonModule(const std::string& module) {
    return TestSupport::run({python, "-c", "import " + module});
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file) {
    const std::string text = TestSupport::readFile(file);
    return {text.begin(), text.end()};
}

inline std::span<const std::uint8_t> view(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The largest difference between two sample buffers of the same size; 256 when the sizes differ.
inline int largestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size())
        return 256;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

// A 7 × 5 test card in RGBA, as Python source: distinct colours, every row and column different, so
// that a flipped or shifted picture can't match; alpha 255 and 0 only, which every reader agrees on.
inline const std::string pythonCard = R"(
W, H = 7, 5
card = []
for y in range(H):
    for x in range(W):
        card.append(((x * 37 + y * 11) % 256, (y * 53 + 7) % 256, (x * y * 29 + 100) % 256,
                     0 if (x + y) % 4 == 3 else 255))
from PIL import Image
def card_image():
    im = Image.new('RGBA', (W, H))
    im.putdata(card)
    return im
)";

} // namespace CodecTestSupport
