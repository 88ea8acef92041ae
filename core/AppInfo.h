#pragma once

namespace qlm
{
// What this build is and whom it talks to; the deployment values come from the build settings.
struct AppInfo
{
    static constexpr const char* name = "QeloLicenseManager";
    static constexpr const char* version = "1.0.8";

    static const char* defaultApiBase() noexcept;
    static const char* supportContact() noexcept;
    // The customer account's web site: its name as the login page shows it, and its address.
    static const char* accountSiteName() noexcept;
    static const char* accountWebBase() noexcept;
};
} // namespace qlm
