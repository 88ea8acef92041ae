// Without a Windows host to talk to, the platform reports nothing and fails every start.
#include "core/ApiRecords.h"
#include "platform/CredentialStore.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
TEST (OsLayerStub, NothingIsInstalledAndNothingStarts)
{
    auto& p = platform();
    Manifest m;
    m.install_windows.inno_app_id = "QeloSynth";
    m.install_windows.markers = {"C:\\Program Files\\Qelo", "\\"};
    // Even with an app id and markers set, detection finds nothing installed.
    const auto d = p.detect (m);
    EXPECT_FALSE (d.installed);
    EXPECT_TRUE (d.foundMarkers.isEmpty());

    // /bin/true exists and would succeed if run, so a failed start shows that the platform refuses
    // to start it, not that the file is bad.
    const auto start = p.runElevatedAndWait (juce::File ("/bin/true"), "");
    EXPECT_FALSE (start.started);
    EXPECT_EQ (start.error, "Windows programs cannot be started on this system.");
    EXPECT_FALSE (p.runElevated (juce::File ("/bin/true"), "").started);

    juce::String error;
    // Uninstalling goes through the same refused start and reports the same message.
    EXPECT_FALSE (p.uninstall (m, {true, "", "\"C:\\Q\\u.exe\"", {}, ""}, error));
    EXPECT_EQ (error, "Windows programs cannot be started on this system.");

    juce::String detail;
    EXPECT_FALSE (p.verifySignature (juce::File ("/bin/true"), {}, detail));
    EXPECT_TRUE (detail.startsWith ("signature check failed"));
    EXPECT_TRUE (p.runningProcesses ({"reaper.exe"}).isEmpty());
    EXPECT_FALSE (p.isElevated());

    // The credential store fails here too: writes report the refusal, and reads give an empty
    // token.
    EXPECT_FALSE (CredentialStore::writeRefreshToken ("t", error));
    EXPECT_TRUE (error.startsWith ("Windows Credential Manager refused the write"));
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}
} // namespace
