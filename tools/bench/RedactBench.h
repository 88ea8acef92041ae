#pragma once

namespace qlm
{
// Log redaction of hostile messages (many keys, "Bearer" words, quotes, blanks, line ends)
// at 64 KiB and 512 KiB: the time of each and their ratio, about 8 when the work grows
// linearly with the message. Prints the figures; returns 0.
int runRedactBench (int runs);
} // namespace qlm
