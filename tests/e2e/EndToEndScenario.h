#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace qlm
{
class AuthManager;
class Catalog;
class InstallManager;
} // namespace qlm

namespace qlm::e2e
{
// One comparison of the run: what the program showed against what it should show.
struct Check
{
    juce::String step;
    juce::String expected;
    juce::String actual;

    bool passed() const { return expected == actual; }
};

struct Report
{
    juce::Array<Check> checks;
    bool completed = false; // every step ran (a failed check stops the run)

    bool ok() const;
    juce::String text() const; // the failed checks and the verdict
};

struct Services
{
    AuthManager& auth;
    Catalog& catalog;
    InstallManager& installer;
};

struct Options
{
    juce::String email;
    juce::String password;
    // Makes the account API offer the demo synth's next version; false when it could not.
    std::function<bool()> publishNextVersion;
    // Progress lines for whoever watches the run; may be empty.
    std::function<void (const juce::String&)> say;
    int operationTimeoutMs = 100000;
};

// The demo account's round trip through the real services on the message thread: sign in,
// refresh the catalog, install the demo synth, see it detected with its version, update it
// once the next version is published, uninstall it and see it gone. Runs the message loop
// itself; call it on the message thread with the services pointed at the demo account.
Report run (Services services, const Options& options);

// The same as the account API base's origin + "/__control/publish": the fake server's
// test-only endpoint that publishes the next version from another process.
bool publishOverHttp (const juce::String& apiBase, const juce::String& productId, const juce::String& version,
                      juce::String& error);
} // namespace qlm::e2e
