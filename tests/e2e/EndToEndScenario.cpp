/*
 * Drives sign-in, catalog refresh, install, update and uninstall through one scripted round trip
 * and records every comparison as a Check in a Report. Run::go chains the steps with &&, so the
 * first failed step ends the run with completed false. Each step starts an asynchronous service
 * call whose callback fills a local optional, while runUntil pumps the message loop until the
 * value arrives or time runs out. A ChangeCount listener on the catalog lets operate wait for the
 * catalog's own re-detection after each operation. publishOverHttp posts a publish request to the
 * server's control endpoint.
 */
#include "EndToEndScenario.h"

#include "core/Settings.h"
#include "services/AuthManager.h"
#include "services/Catalog.h"
#include "services/InstallManager.h"
#include "tools/fakeapi/DemoAccount.h"

#include <juce_events/juce_events.h>

#include <optional>

namespace qlm::e2e
{
// A run that stopped early is never ok, even when every check it recorded passed; otherwise one
// failed check is enough to fail it.
bool Report::ok() const
{
    if (!completed)
        return false;
    for (const auto& c : checks)
        if (!c.passed())
            return false;
    return true;
}

// Failed checks come first, each with what was shown and what was expected, followed by one
// verdict line.
juce::String Report::text() const
{
    juce::String out;
    for (const auto& c : checks)
        if (!c.passed())
            out << "FAIL  " << c.step << ": " << c.actual << "\n      expected: " << c.expected << "\n";
    out << (ok() ? "end-to-end run passed" : completed ? "end-to-end run failed" : "end-to-end run stopped early");
    return out;
}

namespace
{
const juce::String productId = demo::synthId;
const juce::String productName = demo::synthName;
const juce::String firstVersion = demo::synthFirst;
const juce::String nextVersion = demo::synthNext;

// Runs the message loop in small steps until the condition holds or the time is up.
bool runUntil (const std::function<bool()>& condition, int timeoutMs)
{
    // The deadline is fixed once. The condition is checked before each 10 ms slice of the message
    // loop, so a condition that is already true returns at once without dispatching anything.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    return true;
}

juce::String describe (const Detection& d)
{
    const auto markers = ", markers found: " + juce::String (d.foundMarkers.size());
    // Gives texts such as "not installed, markers found: 0" that the steps compare literally, so
    // its wording must match the expected strings in go and operate.
    return d.installed ? "installed, version " + d.version + markers : "not installed" + markers;
}

juce::String yesNo (bool b)
{
    return b ? "yes" : "no";
}

// Counts catalog change broadcasts from construction on. It removes itself in its destructor, so
// the catalog keeps no pointer to a listener that is gone.
struct ChangeCount : juce::ChangeListener
{
    explicit ChangeCount (juce::ChangeBroadcaster& b) : broadcaster (b) { broadcaster.addChangeListener (this); }
    ~ChangeCount() override { broadcaster.removeChangeListener (this); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }

    juce::ChangeBroadcaster& broadcaster;
    int count = 0;
};

class Run
{
public:
    // catalogChanges starts listening here, before any step runs, so every broadcast of the run is
    // counted. options is held by reference and must outlive the Run.
    Run (Services s, const Options& o) : services (s), options (o), catalogChanges (s.catalog) {}

    Report go()
    {
        // The steps run in order and stop at the first that returns false, so completed is true
        // only when the last step, uninstall, also passed. The update check tests entry() for null
        // before calling hasUpdate.
        report.completed =
            signIn() && refresh ("catalog after sign-in", firstVersion) &&
            expectDetected ("before install", "not installed, markers found: 0") &&
            operate (InstallManager::Operation::Install,
                     "Installation complete. " + productName + " is installed (version " + firstVersion + ").",
                     "installed, version " + firstVersion + ", markers found: 1") &&
            publish() && refresh ("catalog after publishing " + nextVersion, nextVersion) &&
            expect ("update offered", "yes", yesNo (entry() && entry()->hasUpdate())) &&
            operate (InstallManager::Operation::Update,
                     "Update complete. " + productName + " is now version " + nextVersion + ".",
                     "installed, version " + nextVersion + ", markers found: 1") &&
            operate (InstallManager::Operation::Uninstall, productName + " has been uninstalled.",
                     "not installed, markers found: 0");
        return report;
    }

private:
    Services services;
    const Options& options;
    ChangeCount catalogChanges;
    Report report;

    void say (const juce::String& line) const
    {
        if (options.say)
            options.say (line);
    }

    // Every comparison is recorded, passed or not, so the report also lists the failure that ended
    // the run.
    bool expect (const juce::String& step, const juce::String& expected, const juce::String& actual)
    {
        report.checks.add ({step, expected, actual});
        say ((expected == actual ? "ok    " : "FAIL  ") + step + ": " + actual);
        return expected == actual;
    }

    // Matches the entry by product id but returns what find gives for that entry's license id;
    // nullptr when the product is not among the entries.
    const Catalog::Entry* entry() const
    {
        for (const auto& e : services.catalog.entries())
            if (e.item.product_id == productId)
                return services.catalog.find (e.item.license_id);
        return nullptr;
    }

    bool signIn()
    {
        // The callback writes into this local optional, and the loop keeps pumping until it is set
        // or 30 s pass.
        std::optional<AuthManager::Result> result;
        services.auth.login (options.email, options.password, false,
                             [&] (const AuthManager::Result& r) { result = r; });
        if (!runUntil ([&] { return result.has_value(); }, 30000))
            return expect ("sign in", "signed in", "no answer");
        return expect ("sign in", "signed in",
                       result->ok && services.auth.isLoggedIn() ? "signed in" : "refused: " + result->message);
    }

    bool refresh (const juce::String& step, const juce::String& latest)
    {
        std::optional<juce::String> outcome;
        services.catalog.refresh ([&] (bool ok, const juce::String& message)
                                  { outcome = ok ? juce::String ("refreshed") : "failed: " + message; });
        if (!runUntil ([&] { return outcome.has_value(); }, 30000))
            return expect (step, "refreshed", "no answer");
        // The checks are ordered so that e is dereferenced only after the owned check has
        // confirmed it is not null.
        if (!expect (step, "refreshed", *outcome))
            return false;
        auto* e = entry();
        if (!expect (step + ": " + productName + " owned", "yes", yesNo (e != nullptr)))
            return false;
        return expect (step + ": latest version", latest, e->latestVersion());
    }

    bool expectDetected (const juce::String& when, const juce::String& expected)
    {
        auto* e = entry();
        return expect ("detected " + when, expected,
                       e == nullptr ? juce::String ("no entry") : describe (e->detection));
    }

    bool publish()
    {
        say ("publishing " + productName + " " + nextVersion);
        // A missing publishNextVersion function counts as not published and is never called.
        return expect ("publish " + nextVersion, "published",
                       options.publishNextVersion && options.publishNextVersion() ? "published" : "not published");
    }

    bool operate (InstallManager::Operation operation, const juce::String& message, const juce::String& detected)
    {
        // The operation's integer value picks its name from this array, in the order install,
        // update, uninstall.
        static const char* names[] = {"install", "update", "uninstall"};
        const juce::String name = names[(int)operation];
        auto* e = entry();
        if (e == nullptr)
            return expect (name, message, "no entry");

        // Counting the files in the downloads folder before the run lets the check below see
        // whether the installer downloaded for this operation was removed afterwards.
        const auto downloads = Settings::downloadsDirectory();
        const auto filesBefore = downloads.getNumberOfChildFiles (juce::File::findFiles);
        std::optional<InstallManager::Outcome> outcome;
        int changesAtOutcome = 0;
        juce::String lastProgress;
        services.installer.start (
            operation, *e,
            [&] (InstallManager::Progress p)
            {
                // Download percentages come per chunk; one line per step is enough to follow.
                if (!p.text.startsWith ("Downloading ") || p.text == "Downloading 0%" || p.text == "Downloading 100%")
                    if (p.text != lastProgress)
                        say ("      " + p.text);
                lastProgress = p.text;
            },
            [&] (InstallManager::Outcome o)
            {
                // Saving the change count when the outcome arrives lets the wait below require a
                // broadcast that came after it.
                changesAtOutcome = catalogChanges.count;
                outcome = std::move (o);
            });
        if (!runUntil ([&] { return outcome.has_value(); }, options.operationTimeoutMs))
            return expect (name, message,
                           "no outcome within " + juce::String (options.operationTimeoutMs / 1000) + " s");

        // Each expect runs before && ok, so all three or four checks are recorded even after one
        // fails, and ok ends false if any did.
        bool ok = expect (name + " outcome", message, outcome->message);
        ok = expect (name + " succeeded, not cancelled", "yes", yesNo (outcome->ok && !outcome->cancelled)) && ok;
        ok = expect (name + ": detection after the run", detected, describe (outcome->detection)) && ok;
        // The file-count check is skipped for uninstall.
        if (operation != InstallManager::Operation::Uninstall)
            ok = expect (name + ": downloaded installer deleted", "yes",
                         yesNo (downloads.getNumberOfChildFiles (juce::File::findFiles) == filesBefore)) &&
                 ok;

        // The catalog re-detects the product after every operation and announces it.
        runUntil ([&] { return catalogChanges.count > changesAtOutcome; }, 30000);
        // The wait above ignores its own result. After 30 s without a broadcast, this check still
        // runs and records whatever the entry shows.
        return expectDetected ("in the catalog after " + name, detected) && ok;
    }
};
} // namespace

Report run (Services services, const Options& options)
{
    // The Run lives only for this call, so the Options reference it keeps never outlives the
    // caller's options.
    return Run (services, options).go();
}

bool publishOverHttp (const juce::String& apiBase, const juce::String& id, const juce::String& version,
                      juce::String& error)
{
    const auto afterScheme = apiBase.indexOf ("://");
    const auto pathStart = afterScheme < 0 ? -1 : apiBase.indexOfChar (afterScheme + 3, '/');
    const auto origin = pathStart < 0 ? apiBase : apiBase.substring (0, pathStart);

    // The DynamicObject is handed straight to a juce::var, which owns it through reference
    // counting.
    auto* body = new juce::DynamicObject();
    body->setProperty ("product_id", id);
    body->setProperty ("version", version);
    int status = 0;
    auto stream = juce::URL (origin + "/__control/publish")
                      .withPOSTData (juce::JSON::toString (juce::var (body), true))
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                              .withExtraHeaders ("Content-Type: application/json")
                                              .withConnectionTimeoutMs (10000)
                                              .withStatusCode (&status));
    // A null stream means no connection at all. Any status other than 200 is reported together
    // with the body the server sent.
    if (stream == nullptr)
    {
        error = "no connection to " + origin;
        return false;
    }
    const auto answer = stream->readEntireStreamAsString();
    if (status != 200)
    {
        error = "status " + juce::String (status) + ": " + answer;
        return false;
    }
    return true;
}
} // namespace qlm::e2e
