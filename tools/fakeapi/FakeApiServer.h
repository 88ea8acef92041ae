#pragma once

#include "tools/fakeapi/FakeWire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qlm
{

// A file the fake hands out: an installer or a release of the manager itself. Served
// from `path` on disk when set (streamed, never loaded whole), else from `bytes`.
struct FakeFile
{
    enum class UrlStyle
    {
        Absolute,     // "http://127.0.0.1:PORT/api/v2/..."
        HostRelative, // "/api/v2/..."
        BaseRelative  // "/downloads/..." (relative to the API base)
    };

    std::string filename; // default: the file name of `path`, else "<id>-<version>.exe"
    std::string path;
    std::string bytes;
    std::string signatureJson; // e.g. {"type":"authenticode","thumbprint":"AB12..."}; empty for none
    UrlStyle urlStyle = UrlStyle::Absolute;
    std::string sha256Override; // announce this digest instead of the real one
    int64_t sizeOverride = -1;  // announce this size instead of the real one
};

struct FakeInstaller : FakeFile
{
    std::string productId;
    std::string version;
    std::string platform = "windows";
    std::string arch = "x64";
    bool disabled = false; // a grant for it is refused with "installer_disabled"
};

struct FakeRelease : FakeFile
{
    std::string version;
    std::string releaseNotes;
    bool mandatory = false;
    std::string platform = "windows";
    std::string arch = "x64";
};

struct FakeTokens
{
    std::string accessToken;
    std::string refreshToken;
    int expiresIn = 0;
};

// The account API as a real HTTP/1.1 server on 127.0.0.1, backed by an in-memory account.
// Every request is recorded as it came off the wire; answers can be scripted per path.
// Every member is thread-safe; set the account up before or after start().
//
//     FakeApiServer server;
//     server.start();
//     server.addUser ("ann@example.com", "pw");
//     server.addProduct (R"({"product_id":"synth","name":"Synth","versions":[]})");
//     server.ownProduct ("ann@example.com", "synth");
//     server.queue ("/account/products", {FakeAnswer::statusOnly (503), FakeAnswer::dropped()});
//     ... point the client at server.baseUrl() ...
//     auto sent = server.requestsTo ("/account/products");
class FakeApiServer
{
public:
    FakeApiServer();
    ~FakeApiServer();

    // Binds 127.0.0.1 on the port (0: a free one) and serves on threads of its own.
    bool start (int port = 0);
    void stop();
    int port() const;
    std::string rootUrl() const; // "http://127.0.0.1:PORT"
    std::string baseUrl() const; // rootUrl() + "/api/v2"

    // --- the account -------------------------------------------------------------
    // Adds (or replaces) a user; the e-mail is matched exactly. Returns the user id.
    std::string addUser (const std::string& email, const std::string& password, const std::string& displayName = {},
                         const std::string& role = "customer");
    void setUserDisabled (const std::string& email, bool disabled);
    // "expires_in" of access tokens issued from now on (default 900 seconds).
    void setTokenLifetime (int seconds);
    // How long a download grant stays usable (default 900 seconds).
    void setGrantLifetime (int seconds);
    // A fresh session for the user, as a login would give it; empty tokens for an unknown user.
    FakeTokens issueTokens (const std::string& email);
    // Every access token issued so far counts as expired from now on.
    void expireAccessTokens();
    // Adds or replaces a product from its manifest JSON (must be an object with "product_id").
    // The text "{{root}}" anywhere in it is served as rootUrl().
    bool addProduct (const std::string& manifestJson);
    // The manifest as served now (installer entries included, "{{root}}" resolved).
    std::string manifest (const std::string& productId) const;
    // Marks an existing version entry of the product published; false when there is none.
    bool publishVersion (const std::string& productId, const std::string& version);
    // Gives the user an owned item of the product; returns its license id (generated when empty).
    std::string ownProduct (const std::string& email, const std::string& productId, const std::string& licenseId = {});
    // Adds a downloadable installer; its real SHA-256 and size go into the manifest's
    // installer entry (the version entry is created when missing). False on a bad file.
    bool addInstaller (const FakeInstaller& installer);
    // A download grant as "/downloads/request" answers it, without a request: the JSON text,
    // empty when the product has no such installer. The version may be empty (the latest).
    std::string grant (const std::string& productId, const std::string& version = {},
                       const std::string& platform = "windows", const std::string& arch = "x64");
    // A picture served at the returned absolute URL (call after start()).
    std::string addPicture (const std::string& name, std::string bytes, const std::string& contentType = "image/png");
    // The manager's own latest release for its platform and arch.
    bool setRelease (const FakeRelease& release);

    // --- scripting ---------------------------------------------------------------
    // Queues answers for a path (relative to the API base, or a full path beginning
    // "/api/"; a trailing "*" matches every path with that prefix; the query is not part
    // of the path). Each matching request takes the next answer; once the queue is empty
    // the real handler answers again. An empty method matches every method.
    void queue (const std::string& path, std::vector<FakeAnswer> answers, const std::string& method = {});
    void queue (const std::string& path, FakeAnswer answer, const std::string& method = {});
    void clearQueues();

    // --- control from another process (tests only) --------------------------------
    // Off by default. When on, "POST /__control/publish" with {"product_id","version"}
    // does what publishVersion does (200, or 404 for an unknown version), and
    // "GET /__control/requests" answers {"requests": ["METHOD target", ...]}, every request
    // received so far in order; the paths lie outside the account API.
    void enableControl (bool enabled = true);
    // Called on a server thread after each version published through that endpoint.
    void onControlPublish (std::function<void (const std::string& productId, const std::string& version)> listener);

    // --- sessions that outlive the server (the demo) -------------------------------
    // A session of the user whose refresh token is the given one, as issued by an earlier run.
    void addSession (const std::string& email, const std::string& refreshToken);
    // Called on a server thread after each sign-in, token refresh and logout with every refresh
    // token still usable, each with its user's e-mail.
    using SessionList = std::vector<std::pair<std::string, std::string>>;
    void onSessionsChanged (std::function<void (const SessionList& tokensAndEmails)> listener);

    // --- the record --------------------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    // Requests whose path (without query, still escaped) is the given one, in order.
    std::vector<RecordedRequest> requestsTo (const std::string& path) const;
    size_t requestCount() const;
    RecordedRequest lastRequest() const;
    void clearRequests();
    // Blocks until at least `count` requests have been recorded or the time is up.
    bool waitForRequests (size_t count, int timeoutMs) const;

    // Lower-case hexadecimal SHA-256 of bytes and of a file (empty when unreadable).
    static std::string sha256Hex (const std::string& bytes);
    static std::string sha256OfFileHex (const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qlm
