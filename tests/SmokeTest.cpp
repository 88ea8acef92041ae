/*
 * Checks that TestMain pointed HOME at its private qlm-home temporary folder.
 */
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

TEST (Smoke, HomeIsPrivate)
{
    auto appData = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    EXPECT_TRUE (appData.getFullPathName().contains ("qlm-home"));
}
