// A demo account on the fake account API, for trying the program by hand:
//     qlm_fakeapi_demo [--port N] [--data-dir DIR] [--installers-dir DIR] [--control] [--manager-update]
//                      [--picture PRODUCT_ID=FILE]... [--slow-downloads] [--state FILE] [--sessions FILE]
// then start the program with QELO_API_BASE set to the printed base URL. --control turns on
// the test-only "/__control/publish" and "/__control/requests" endpoints (see
// FakeApiServer::enableControl);
// --manager-update announces a newer release of the manager itself; --picture serves the
// file's bytes, whatever they are, as that product's picture (tests of hostile pictures);
// --slow-downloads sends installers at 128 bytes a second (just above the clients' stall
// limit), so an install stays under its progress overlay (for tests); --state keeps the
// versions published through the control endpoint in FILE and publishes them again at the
// next start, so the account agrees with what a kept Wine prefix has installed; --sessions keeps
// the usable refresh tokens in FILE, so that, as with the real service, a restart ends no session.
#include "tools/fakeapi/DemoAccount.h"
#include "tools/fakeapi/FakeApiServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>
#include <sys/stat.h>

#ifndef QLM_DEMO_INSTALLERS_DIR
#define QLM_DEMO_INSTALLERS_DIR ""
#endif

namespace
{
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
    bool control = false;
    bool managerUpdate = false;
    bool slowDownloads = false;
    std::string dataDir = "/tmp/qlm-fakeapi-demo";
    std::string installersDir = QLM_DEMO_INSTALLERS_DIR;
    std::vector<std::string> pictures;
    std::string stateFile;
    std::string sessionsFile;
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
        else if (arg == "--control")
            control = true;
        else if (arg == "--manager-update")
            managerUpdate = true;
        else if (arg == "--picture" && hasValue && std::strchr (argv[i + 1], '=') != nullptr)
            pictures.push_back (argv[++i]);
        else if (arg == "--slow-downloads")
            slowDownloads = true;
        else if (arg == "--state" && hasValue)
            stateFile = argv[++i];
        else if (arg == "--sessions" && hasValue)
            sessionsFile = argv[++i];
        else
        {
            std::fprintf (stderr,
                          "usage: %s [--port N] [--data-dir DIR] [--installers-dir DIR] [--control] [--manager-update]"
                          " [--picture PRODUCT_ID=FILE]... [--slow-downloads] [--state FILE] [--sessions FILE]\n",
                          argv[0]);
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
    auto setup = qlm::demo::addAccount (server, installersDir, dataDir, managerUpdate);
    if (!setup.ok)
    {
        std::fprintf (stderr, "%s\n", setup.error.c_str());
        return 1;
    }
    server.enableControl (control);
    if (!stateFile.empty())
    {
        // One "product version" line per publish.
        std::ifstream kept (stateFile);
        std::string productId, version;
        while (kept >> productId >> version)
            server.publishVersion (productId, version);
        server.onControlPublish ([stateFile] (const std::string& id, const std::string& v) {
            std::ofstream (stateFile, std::ios::app) << id << ' ' << v << '\n';
        });
    }
    if (!sessionsFile.empty())
    {
        // One "refresh-token e-mail" line per usable session, written whole each time: a
        // temporary file renamed over the old one, so a stop midway leaves the last good list.
        std::ifstream kept (sessionsFile);
        std::string token, email;
        while (kept >> token >> email)
            server.addSession (email, token);
        server.onSessionsChanged ([sessionsFile] (const qlm::FakeApiServer::SessionList& live) {
            const auto temporary = sessionsFile + ".new";
            {
                std::ofstream out (temporary, std::ios::trunc);
                for (const auto& [t, e] : live)
                    out << t << ' ' << e << '\n';
                if (!out)
                    return;
            }
            ::chmod (temporary.c_str(), 0600);
            std::rename (temporary.c_str(), sessionsFile.c_str());
        });
    }
    if (slowDownloads)
        server.queue ("/downloads/files/*", std::vector<qlm::FakeAnswer> (64, qlm::FakeAnswer::realSlow (64, 500)));

    for (const auto& picture : pictures)
    {
        const auto id = picture.substr (0, picture.find ('='));
        std::ifstream in (picture.substr (id.size() + 1), std::ios::binary);
        if (!in)
        {
            std::fprintf (stderr, "cannot read the picture for %s\n", id.c_str());
            return 1;
        }
        server.addPicture (id + ".png", std::string (std::istreambuf_iterator<char> (in), {}));
    }

    std::printf ("QELO demo account API at %s\n", server.baseUrl().c_str());
    std::printf ("  sign in as %s with the password %s\n", qlm::demo::email, qlm::demo::password);
    std::printf ("  installers: %s\n",
                 setup.signedInstallers ? "signed demo installers" : "placeholders (no signed demo installers found)");
    if (managerUpdate)
        std::printf ("  manager update: %s announced (%s)\n", qlm::demo::managerNext,
                     setup.signedManagerInstaller ? "signed demo installer" : "placeholder");
    if (control)
    {
        std::printf ("  control: POST %s/__control/publish {\"product_id\":\"%s\",\"version\":\"%s\"}\n",
                     server.rootUrl().c_str(), qlm::demo::synthId, qlm::demo::synthNext);
        std::printf ("  requests received: GET %s/__control/requests\n", server.rootUrl().c_str());
    }
    std::printf ("  start the program with QELO_API_BASE=%s\n", server.baseUrl().c_str());
    std::fflush (stdout);

    int received = 0;
    sigwait (&signals, &received);
    server.stop();
    return 0;
}
