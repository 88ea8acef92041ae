#pragma once

namespace qlm
{
// The longest stall of the message thread while the root component signs in and refreshes a
// catalogue of `products` owned products (a manifest and a picture of `pictureSize` square
// pixels each) from the fake account API on 127.0.0.1, in a window on the current display.
// Prints the figures; returns 0 on success.
int runMessageStallBench (int products, int pictureSize, int runs);
} // namespace qlm
