/*
 * Builds the demo account on a FakeApiServer. It registers the demo user, then for each of three
 * fixed products adds a generated picture, a JSON manifest with its version list, ownership, and
 * one installer per served version, and finally sets the manager's own release. Installers are the
 * built files under installersDir when present, else placeholder files written to dataDir. The
 * account counts as signed only when a thumbprint file is read, and that one signature JSON goes
 * on every installer and on the release. The first failure stops the setup and its message is
 * returned in Setup.error.
 */
#include "tools/fakeapi/DemoAccount.h"

#include "tools/fakeapi/FakeApiServer.h"
#include "tools/fakeapi/FakePng.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace qlm::demo
{
namespace
{
bool isFile (const std::string& path)
{
    struct stat st
    {
    };
    // A missing path makes stat fail, and directories fail S_ISREG, so both give false.
    return ::stat (path.c_str(), &st) == 0 && S_ISREG (st.st_mode);
}

std::string firstLine (const std::string& path)
{
    std::ifstream in (path);
    std::string text;
    std::getline (in, text);
    // Trailing CR and spaces are stripped so a thumbprint saved with Windows line endings comes
    // back bare; a missing or empty file yields "", which addAccount treats as unsigned.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

struct DemoProduct
{
    const char* id;
    const char* installerId; // the demo installer's registry id
    const char* name;
    const char* shortName;
    std::vector<const char*> versions; // published, oldest first
    const char* heldBack;              // unpublished, with its installer; or nullptr
    const char* unreleased;            // unpublished, without an installer; or nullptr
    uint8_t colour[3];
};

// The signed demo installer for a version when it was built, else a placeholder file.
std::string installerFile (const std::string& installersDir, const std::string& dataDir, const DemoProduct& p,
                           const std::string& version)
{
    auto built = installersDir + "/" + p.installerId + "-" + version + ".exe";
    // With an empty installersDir, built would be a path at the filesystem root, so the lookup is
    // skipped.
    if (!installersDir.empty() && isFile (built))
        return built;
    auto placeholder = dataDir + "/" + p.installerId + "-" + version + ".exe";
    // The placeholder is rewritten on each call and starts with "MZ" like an executable.
    std::ofstream out (placeholder, std::ios::binary | std::ios::trunc);
    out << "MZ placeholder installer for " << p.name << " " << version << "\n";
    return placeholder;
}

// A held-back version already has its notes, as it will be published later.
std::string versionJson (const std::string& version, int day, bool published, bool heldBack = false)
{
    // day becomes the single month digit of released_at, so the first published version gets month
    // 1. Unpublished versions get an empty released_at and, unless held back, the notes "Not yet
    // released.".
    return R"({"version":")" + version + R"(","released_at":")" +
           (published ? "2026-0" + std::to_string (day) + "-15T10:00:00Z" : std::string()) + R"(","release_notes":")" +
           (published || heldBack ? "Release " + version + "." : std::string ("Not yet released.")) + R"(","published":)" +
           (published ? "true" : "false") + R"(,"installers":[]})";
}
} // namespace

Setup addAccount (FakeApiServer& server, const std::string& installersDir, const std::string& dataDir,
                  bool announceManagerUpdate)
{
    Setup setup;
    auto thumbprint = installersDir.empty() ? std::string() : firstLine (installersDir + "/signing-thumbprint.txt");
    setup.signedInstallers = !thumbprint.empty();
    // Empty when unsigned, so installers and the release then carry no signature.
    auto signature =
        thumbprint.empty() ? std::string() : R"({"type":"authenticode","thumbprint":")" + thumbprint + "\"}";

    server.addUser (email, password, "Demo Customer");
    // The three products cover three cases: the synth has a held-back next version, the verb has
    // an unreleased one without an installer, and the drums have a single published version.
    const DemoProduct products[] = {
        {synthId, "QeloDemoSynth", synthName, "DemoSynth", {synthFirst}, synthNext, nullptr, {52, 92, 168}},
        {"qelo-demo-verb", "QeloDemoVerb", "QELO Demo Verb", "DemoVerb", {"2.0.0"}, nullptr, "2.1.0", {140, 60, 150}},
        {"qelo-demo-drums",
         "QeloDemoDrums",
         "QELO Demo Drums",
         "DemoDrums",
         {"0.9.0"},
         nullptr,
         nullptr,
         {190, 110, 40}},
    };
    for (auto& p : products)
    {
        auto picture = std::string (p.id) + ".png";
        server.addPicture (picture, makeFakePng (128, 128, p.colour[0], p.colour[1], p.colour[2]));
        std::string versions;
        // day counts up per published version. Unpublished entries reuse the next value, but their
        // released_at stays empty anyway.
        int day = 1;
        for (auto* v : p.versions)
            versions += (versions.empty() ? "" : ",") + versionJson (v, day++, true);
        if (p.heldBack != nullptr)
            versions += "," + versionJson (p.heldBack, day, false, true);
        if (p.unreleased != nullptr)
            versions += "," + versionJson (p.unreleased, day, false);
        std::string id = p.installerId;
        // inno_app_id is the installer id to which the demo installer appends "_is1" for its
        // uninstall key. {{root}} is left unexpanded in the manifest text.
        std::string manifest =
            R"({"product_id":")" + std::string (p.id) + R"(","name":")" + p.name + R"(","short_name":")" + p.shortName +
            R"(","image_url":"{{root}}/api/v2/media/)" + picture +
            R"(","formats":["VST3"],"min_os":"10","versions":[)" + versions +
            R"(],"install":{"windows":{"inno_app_id":")" + id + R"(","markers":["%COMMONPROGRAMFILES%\\VST3\\)" + id +
            R"(.vst3"],"silent_args":"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"}},)" +
            R"("uninstall":{"windows":{"method":"inno","silent_args":"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART","close_apps":[]}}})";
        if (!server.addProduct (manifest))
        {
            setup.error = std::string ("bad demo manifest for ") + p.id;
            return setup;
        }
        server.ownProduct (email, p.id);
        // Only published and held-back versions get an installer, so the verb's 2.1.0 is listed
        // but cannot be downloaded.
        auto served = p.versions;
        if (p.heldBack != nullptr)
            served.push_back (p.heldBack);
        for (auto* v : served)
        {
            FakeInstaller inst;
            inst.productId = p.id;
            inst.version = v;
            inst.path = installerFile (installersDir, dataDir, p, v);
            inst.signatureJson = signature;
            if (!server.addInstaller (inst))
            {
                setup.error = "cannot serve " + inst.path;
                return setup;
            }
        }
    }

    FakeRelease release;
    release.version = announceManagerUpdate ? managerNext : managerCurrent;
    release.releaseNotes = "Demo release of the manager.";
    const auto built = installersDir + "/QeloLicenseManager-" + release.version + ".exe";
    // The signed manager installer is used only when an update is announced, the demo installers
    // are signed, and the file exists. Otherwise a placeholder is served.
    setup.signedManagerInstaller = announceManagerUpdate && setup.signedInstallers && isFile (built);
    if (setup.signedManagerInstaller)
        release.path = built;
    else
    {
        release.path = dataDir + "/QeloLicenseManager-" + release.version + ".exe";
        // The temporary stream writes and closes at the end of this statement, so the file is
        // complete before setRelease.
        std::ofstream (release.path, std::ios::binary | std::ios::trunc) << "MZ placeholder manager release\n";
    }
    release.signatureJson = signature;
    if (!server.setRelease (release))
    {
        setup.error = "cannot serve " + release.path;
        return setup;
    }
    setup.ok = true;
    return setup;
}
} // namespace qlm::demo
