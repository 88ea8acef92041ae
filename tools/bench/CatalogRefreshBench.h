#pragma once

namespace qlm
{
// A catalog refresh of `products` owned products (a manifest and a picture each) against the
// fake account API on 127.0.0.1, in time per request, next to curl asking the same server.
// Prints the figures; returns 0 on success.
int runCatalogRefreshBench (int products, int runs);
} // namespace qlm
