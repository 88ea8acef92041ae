#pragma once

#include <string>

namespace qlm
{
class FakeApiServer;

// The demo account: three owned products with pictures and versions, served with the signed
// demo installers when they were built, else with placeholder files. Used by the demo program
// and by the end-to-end run, so both see the same account.
namespace demo
{
inline constexpr const char* email = "demo@qelo.example";
inline constexpr const char* password = "qelo-demo-2026";

// The product whose next version is held back until publishVersion (or the control
// endpoint) releases it, so an installed copy can be updated.
inline constexpr const char* synthId = "qelo-demo-synth";
inline constexpr const char* synthName = "QELO Demo Synth";
inline constexpr const char* synthFirst = "1.0.0";
inline constexpr const char* synthNext = "1.1.0";

// The manager's own releases: the running one, and the newer one announced on request.
inline constexpr const char* managerCurrent = "1.0.8";
inline constexpr const char* managerNext = "1.0.9";

struct Setup
{
    bool ok = false;
    bool signedInstallers = false; // false: placeholders (no signed demo installers found)
    bool signedManagerInstaller = false; // the announced manager release is the signed demo installer
    std::string error;
};

// installersDir: the folder of the built demo installers and signing-thumbprint.txt (may be
// empty); dataDir: an existing folder for placeholder files. Call after server.start().
// Without announceManagerUpdate the manager's latest release is the running version, so a
// check finds it up to date; with it, managerNext is offered with its installer.
Setup addAccount (FakeApiServer& server, const std::string& installersDir, const std::string& dataDir,
                  bool announceManagerUpdate = false);
} // namespace demo
} // namespace qlm
