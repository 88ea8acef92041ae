// A demo account on the fake account API, for trying the program by hand:
//     qlm_fakeapi_demo [--port N] [--data-dir DIR] [--installers-dir DIR]
// then start the program with QELO_API_BASE set to the printed base URL.
#include "tools/fakeapi/FakeApiServer.h"
#include "tools/fakeapi/FakePng.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef QLM_DEMO_INSTALLERS_DIR
#define QLM_DEMO_INSTALLERS_DIR ""
#endif

namespace
{
const char* demoEmail = "demo@qelo.example";
const char* demoPassword = "qelo-demo-2026";

bool isFile (const std::string& path)
{
    struct stat st
    {
    };
    return ::stat (path.c_str(), &st) == 0 && S_ISREG (st.st_mode);
}

std::string readText (const std::string& path)
{
    std::ifstream in (path);
    std::string text;
    std::getline (in, text);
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
    const char* unpublished;           // a version not yet released, or nullptr
    uint8_t colour[3];
};

// The signed demo installer for a version when it was built, else a placeholder file.
std::string installerFile (const std::string& installersDir, const std::string& dataDir, const DemoProduct& p,
                           const std::string& version)
{
    auto built = installersDir + "/" + p.installerId + "-" + version + ".exe";
    if (!installersDir.empty() && isFile (built))
        return built;
    auto placeholder = dataDir + "/" + p.installerId + "-" + version + ".exe";
    std::ofstream out (placeholder, std::ios::binary | std::ios::trunc);
    out << "MZ placeholder installer for " << p.name << " " << version << "\n";
    return placeholder;
}

int parsePort (const char* text)
{
    char* end = nullptr;
    long v = std::strtol (text, &end, 10);
    return (end && *end == 0 && v >= 0 && v <= 65535) ? (int)v : -1;
}
} // namespace

int main (int argc, char** argv)
{
    int port = 8765;
    std::string dataDir = "/tmp/qlm-fakeapi-demo";
    std::string installersDir = QLM_DEMO_INSTALLERS_DIR;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue)
            port = parsePort (argv[++i]);
        else if (arg == "--data-dir" && hasValue)
            dataDir = argv[++i];
        else if (arg == "--installers-dir" && hasValue)
            installersDir = argv[++i];
        else
        {
            std::fprintf (stderr, "usage: %s [--port N] [--data-dir DIR] [--installers-dir DIR]\n", argv[0]);
            return 2;
        }
    }
    if (port < 0)
    {
        std::fprintf (stderr, "--port needs a number from 0 to 65535\n");
        return 2;
    }
    ::mkdir (dataDir.c_str(), 0755);

    // Signals are taken synchronously below, so the server threads must not get them.
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);

    qlm::FakeApiServer server;
    if (!server.start (port))
    {
        std::fprintf (stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }

    std::string thumbprint = readText (installersDir + "/signing-thumbprint.txt");
    std::string signature =
        thumbprint.empty() ? std::string() : R"({"type":"authenticode","thumbprint":")" + thumbprint + "\"}";

    server.addUser (demoEmail, demoPassword, "Demo Customer");
    const DemoProduct products[] = {
        {"qelo-demo-synth",
         "QeloDemoSynth",
         "QELO Demo Synth",
         "DemoSynth",
         {"1.0.0", "1.1.0"},
         nullptr,
         {52, 92, 168}},
        {"qelo-demo-verb", "QeloDemoVerb", "QELO Demo Verb", "DemoVerb", {"2.0.0"}, "2.1.0", {140, 60, 150}},
        {"qelo-demo-drums", "QeloDemoDrums", "QELO Demo Drums", "DemoDrums", {"0.9.0"}, nullptr, {190, 110, 40}},
    };
    for (auto& p : products)
    {
        auto picture = std::string (p.id) + ".png";
        server.addPicture (picture, qlm::makeFakePng (128, 128, p.colour[0], p.colour[1], p.colour[2]));
        std::string versions;
        int day = 1;
        for (auto* v : p.versions)
            versions += std::string (versions.empty() ? "" : ",") + R"({"version":")" + v +
                        R"(","released_at":"2026-0)" + std::to_string (day++) +
                        R"(-15T10:00:00Z","release_notes":"Release )" + v + R"(.","published":true,"installers":[]})";
        if (p.unpublished)
            versions += R"(,{"version":")" + std::string (p.unpublished) +
                        R"(","released_at":"","release_notes":"Not yet released.","published":false,"installers":[]})";
        std::string id = p.installerId;
        std::string manifest =
            R"({"product_id":")" + std::string (p.id) + R"(","name":")" + p.name + R"(","short_name":")" + p.shortName +
            R"(","image_url":"{{root}}/api/v2/media/)" + picture +
            R"(","formats":["VST3"],"min_os":"10","versions":[)" + versions +
            R"(],"install":{"windows":{"inno_app_id":")" + id + R"(","markers":["%COMMONPROGRAMFILES%\\VST3\\)" + id +
            R"(.vst3"],"silent_args":"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"}},)" +
            R"("uninstall":{"windows":{"method":"inno","silent_args":"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART","close_apps":[]}}})";
        if (!server.addProduct (manifest))
        {
            std::fprintf (stderr, "bad demo manifest for %s\n", p.id);
            return 1;
        }
        server.ownProduct (demoEmail, p.id);
        for (auto* v : p.versions)
        {
            qlm::FakeInstaller inst;
            inst.productId = p.id;
            inst.version = v;
            inst.path = installerFile (installersDir, dataDir, p, v);
            inst.signatureJson = signature;
            server.addInstaller (inst);
        }
    }

    qlm::FakeRelease release;
    release.version = "1.0.9";
    release.releaseNotes = "Demo release of the manager.";
    release.path = dataDir + "/QeloLicenseManager-1.0.9.exe";
    std::ofstream (release.path, std::ios::binary | std::ios::trunc) << "MZ placeholder manager update\n";
    release.signatureJson = signature;
    server.setRelease (release);

    std::printf ("QELO demo account API at %s\n", server.baseUrl().c_str());
    std::printf ("  sign in as %s with the password %s\n", demoEmail, demoPassword);
    std::printf ("  installers: %s\n",
                 thumbprint.empty() ? "placeholders (no signed demo installers found)" : "signed demo installers");
    std::printf ("  start the program with QELO_API_BASE=%s\n", server.baseUrl().c_str());
    std::fflush (stdout);

    int received = 0;
    sigwait (&signals, &received);
    server.stop();
    return 0;
}
