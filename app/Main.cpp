#include "app/InstanceChannel.h"
#include "app/LicenseManagerApplication.h"

#if JUCE_LINUX
// One copy per user: a second start hands its command line to the running copy and ends.
juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new qlm::LicenseManagerApplication(); }

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    if (!qlm::InstanceChannel::claimOrHandOver (args.joinIntoString (" ")))
        return 0;

    return juce::JUCEApplicationBase::main (argc, (const char**)argv);
}
#else
START_JUCE_APPLICATION (qlm::LicenseManagerApplication)
#endif
