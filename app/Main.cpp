#include "app/InstanceChannel.h"
#include "app/LicenseManagerApplication.h"

#if JUCE_LINUX
// The framework's single-instance lock holds here too, but it cannot tell the running copy;
// a start that reaches the running copy's channel ends at once, its window raised.
juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new qlm::LicenseManagerApplication(); }

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    if (qlm::InstanceChannel::handOver (args.joinIntoString (" ")))
        return 0;

    return juce::JUCEApplicationBase::main (argc, (const char**)argv);
}
#else
START_JUCE_APPLICATION (qlm::LicenseManagerApplication)
#endif
