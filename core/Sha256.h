#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// Lower-case hexadecimal SHA-256 of the whole file (64 characters), or empty text when the
// file cannot be opened or read. Installers can be tens of GB, so the digest runs on the
// system's crypto library (libcrypto, or CNG on Windows) over large sequential reads.
juce::String sha256OfFile (const juce::File& file);
} // namespace qlm
