/*
 * Checks that a demo account set up on the fake API server answers the manager's self-update query
 * with the running version, or with a newer one when asked to announce it. When it announces and
 * the signed installer exists, the answer also carries that file's SHA-256, the authenticode type
 * and the thumbprint read from the file beside it.
 */
#include "ServiceTestSupport.h"
#include "core/ApiRecords.h"
#include "sim/SimTestSupport.h"
#include "tools/fakeapi/DemoAccount.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

// The demo server offers the running manager unless asked to announce a newer one, which then
// comes with the signed demo installer of the manager when it was built.
TEST (DemoAccount, AnnouncesANewerManagerOnlyWhenAsked)
{
    const auto installers = simtest::demoInstaller ("signing-thumbprint.txt").getParentDirectory();
    const auto built = installers.getChildFile ("QeloLicenseManager-1.0.9.exe");
    // Decides which checks can run; both loop passes still run and the test is only skipped after
    // them.
    const bool haveBuilt = built.existsAsFile();

    for (const bool announce : { false, true })
    {
        ApiHarness h;
        simtest::TempFolder data;
        const auto setup = demo::addAccount (h.server, installers.getFullPathName().toStdString(),
                                             data.folder.getFullPathName().toStdString(), announce);
        ASSERT_TRUE (setup.ok) << setup.error;
        // Setup reports a signed installer only when it announces a newer manager and the built
        // file exists.
        EXPECT_EQ (setup.signedManagerInstaller, announce && haveBuilt);

        const auto answer = h.api->selfUpdateLatest ("windows", "x64");
        ASSERT_EQ (answer.status, 200) << answer.body;
        const auto latest = parseUpdateInfo (answer.json);
        EXPECT_EQ (latest.version, announce ? "1.0.9" : "1.0.8");

        if (announce && haveBuilt)
        {
            // The hash is computed from the built file on disk, so it matches only if the server
            // serves that exact file.
            EXPECT_EQ (latest.sha256, juce::String (FakeApiServer::sha256OfFileHex (built.getFullPathName().toStdString())));
            EXPECT_EQ (latest.signature.type, "authenticode");
            EXPECT_EQ (latest.signature.thumbprint,
                       installers.getChildFile ("signing-thumbprint.txt").loadFileAsString().trim());
        }
    }
    if (!haveBuilt)
        GTEST_SKIP() << "the signed demo installers were not built";
}
