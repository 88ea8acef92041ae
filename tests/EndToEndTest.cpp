// The demo account's install, update and uninstall through the real services and the
// simulated Windows host: the fake account API in-process, the signed demo installers run
// by Wine in a prefix of this test's own. The same run goes under Wine in the Windows build
// (scripts/wine-tests.sh).
#include "EndToEndScenario.h"

#include "platform/sim/WinePrefix.h"
#include "platform/sim/WineRunner.h"
#include "services/AppContext.h"
#include "sim/SimTestSupport.h"
#include "tools/fakeapi/DemoAccount.h"
#include "tools/fakeapi/FakeApiServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

using namespace qlm;

namespace
{
// Kept between runs (a new prefix takes Wine a while); QLM_E2E_WINE_PREFIX overrides it.
juce::File endToEndPrefix()
{
    auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("QLM_E2E_WINE_PREFIX", {});
    if (fromEnvironment.isNotEmpty())
        return juce::File (fromEnvironment);
#ifdef QLM_E2E_WINE_PREFIX
    return juce::File (QLM_E2E_WINE_PREFIX);
#else
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qlm-e2e-wine-prefix");
#endif
}
} // namespace

TEST (EndToEnd, DemoAccountInstallUpdateUninstallUnderTheSimulatedHost)
{
    const auto installers = simtest::demoInstaller ("signing-thumbprint.txt").getParentDirectory();
    if (WineRunner::installedWine() == juce::File() ||
        !installers.getChildFile ("QeloDemoSynth-1.1.0.exe").existsAsFile())
        GTEST_SKIP() << "Wine or the demo installers are missing";

    // A run that stopped half-way left the product behind: start from a new prefix then.
    const WinePrefix prefix (endToEndPrefix());
    if (prefix.hostPath ("C:\\Program Files\\Qelo Audio\\QeloDemoSynth").exists() ||
        prefix.hostPath ("C:\\Program Files\\Common Files\\VST3\\QeloDemoSynth.vst3").exists())
        prefix.folder().deleteRecursively();
    ASSERT_TRUE (WineRunner (prefix).ensurePrefix());
    // Read by the platform's OS layer when it is first used.
    ::setenv ("QELO_WINE_PREFIX", prefix.folder().getFullPathName().toRawUTF8(), 1);

    FakeApiServer server;
    ASSERT_TRUE (server.start());
    simtest::TempFolder data;
    const auto setup = demo::addAccount (server, installers.getFullPathName().toStdString(),
                                         data.folder.getFullPathName().toStdString());
    ASSERT_TRUE (setup.ok && setup.signedInstallers) << setup.error;
    ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);

    AppContext app;
    e2e::Options options;
    options.email = demo::email;
    options.password = demo::password;
    options.publishNextVersion = [&] { return server.publishVersion (demo::synthId, demo::synthNext); };
    options.say = [] (const juce::String& line) { std::cout << line << std::endl; };
    const auto report = e2e::run ({app.authManager, app.catalog, app.installManager}, options);

    for (const auto& check : report.checks)
        EXPECT_EQ (check.actual, check.expected) << check.step;
    EXPECT_TRUE (report.completed) << report.text();
}
