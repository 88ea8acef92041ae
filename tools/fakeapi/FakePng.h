#pragma once

#include <cstdint>
#include <string>

namespace qlm
{

// A small, valid PNG (RGB, uncompressed deflate) for product pictures: a filled square
// with a lighter diagonal band, so every product looks different.
std::string makeFakePng (int width, int height, uint8_t red, uint8_t green, uint8_t blue);

} // namespace qlm
