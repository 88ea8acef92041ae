#pragma once

#include "core/ApiResponse.h"

#include <juce_core/juce_core.h>

namespace qlm
{
// The one sentence shown to the user for a failed account API call; never empty.
juce::String friendlyMessage (const ApiError& error);

// The fixed text for an API error code (exact, case-sensitive); empty for an unknown code.
juce::String messageForCode (const juce::String& code);
} // namespace qlm
