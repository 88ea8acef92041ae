// The end-to-end run as a program, against a demo account server started elsewhere:
//     QELO_API_BASE=http://127.0.0.1:8765/api/v2 qlm_e2e [--email E] [--password P]
// The server must have been started with --control, so the run can publish the next version.
#include "EndToEndScenario.h"

#include "services/AppContext.h"
#include "tools/fakeapi/DemoAccount.h"

#include <juce_events/juce_events.h>

#include <cstdio>

namespace
{
void print (const juce::String& line)
{
    std::printf ("%s\n", line.toRawUTF8());
    std::fflush (stdout);
}

int runAgainst (const juce::String& email, const juce::String& password)
{
    qlm::AppContext app;
    const auto base = app.apiClient.baseUrl();
    print ("account API " + base + ", log " +
           qlm::Settings::logsDirectory().getChildFile ("qlm.log").getFullPathName());

    qlm::e2e::Options options;
    options.email = email;
    options.password = password;
    options.say = print;
    options.publishNextVersion = [base]
    {
        juce::String error;
        if (qlm::e2e::publishOverHttp (base, qlm::demo::synthId, qlm::demo::synthNext, error))
            return true;
        print ("      publishing failed: " + error);
        return false;
    };
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto report = qlm::e2e::run ({app.authManager, app.catalog, app.installManager}, options);
    print (report.text() + " in " + juce::String ((juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, 1) +
           " s");
    return report.ok() ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::String email = qlm::demo::email, password = qlm::demo::password;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (arg == "--email" && i + 1 < argc)
            email = argv[++i];
        else if (arg == "--password" && i + 1 < argc)
            password = argv[++i];
        else
        {
            std::fprintf (stderr, "usage: QELO_API_BASE=<base> %s [--email E] [--password P]\n", argv[0]);
            return 2;
        }
    }
    // Never the built-in account API: this run installs, publishes and uninstalls.
    if (juce::SystemStats::getEnvironmentVariable ("QELO_API_BASE", {}).isEmpty())
    {
        std::fprintf (stderr, "set QELO_API_BASE to the demo server's base (bash scripts/demo-server.sh --control)\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    return runAgainst (email, password);
}
