#include "app/LicenseManagerApplication.h"

// One copy per user: the application decides at its start whether it is the user's copy, hands
// over to the running one, or waits for one that finishes its work.
START_JUCE_APPLICATION (qlm::LicenseManagerApplication)
