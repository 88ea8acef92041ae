/*
 * Runs an in-process fake of a licensing web API for tests: users, sessions with rotating refresh
 * tokens, owned products, installers, a license-manager release per platform, pictures, and
 * short-lived download grants that stream files from memory or disk. FakeApiServer::start binds an
 * httplib server on a loopback port and starts a FakeWireFront on the requested port, handing it
 * callbacks into Impl::decide and Impl::remember. Every HTTP request goes through Impl::handle,
 * which matches path segments against a route table and calls one handler while holding
 * Impl::lock. Impl holds three mutexes: lock for account state, scriptLock for queued answers and
 * recordLock for the request log, so tests can queue answers and read the log without blocking
 * route handling.
 */
#include "tools/fakeapi/FakeApiServer.h"

#include "tools/fakeapi/FakeWireFront.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace qlm
{
using Json = nlohmann::ordered_json;

namespace
{
// Wall-clock milliseconds since the Unix epoch; token and grant expiries are compared against this
// value.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
}

// Formats epoch milliseconds as UTC ISO-8601 to whole seconds, dropping the millisecond part; for
// example 1500 ms becomes 1970-01-01T00:00:01Z.
std::string isoTime (int64_t ms)
{
    std::time_t t = (std::time_t) (ms / 1000);
    std::tm tm{};
    gmtime_r (&t, &tm);
    char buf[32];
    std::strftime (buf, sizeof (buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Turns each "%XY" with two hex digits into one byte and copies everything else unchanged, so
// "a%20b" gives "a b", while "%4" or "%zz" stay literal. A '+' is not turned into a space.
std::string percentDecode (const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit ((unsigned char)s[i + 1]) &&
            std::isxdigit ((unsigned char)s[i + 2]))
        {
            out += (char)std::stoi (s.substr (i + 1, 2), nullptr, 16);
            i += 2;
        }
        else
            out += s[i];
    }
    return out;
}

// Escapes every byte except ASCII letters, digits and "-_.~" as %XY in upper-case hex; for example
// "Setup 1.exe" becomes "Setup%201.exe". This is applied to file names, keys and picture names
// that go into URL paths.
std::string percentEncode (const std::string& s)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s)
    {
        if (std::isalnum (c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += (char)c;
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits at '/', drops empty pieces and percent-decodes each piece after the split, so
// "/products/a%2Fb//latest" gives ["products", "a/b", "latest"]. An encoded slash therefore stays
// inside one segment.
std::vector<std::string> splitPath (const std::string& rawPath)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The condition is <= so that the text after the last slash is still read; the loop ends
    // through the npos break.
    while (start <= rawPath.size())
    {
        auto slash = rawPath.find ('/', start);
        auto piece = rawPath.substr (start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty())
            parts.push_back (percentDecode (piece));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Version order as the program reads it: each dot-separated component counts as the
// number formed by its digits; "v" is ignored.
int compareVersionTexts (const std::string& a, const std::string& b)
{
    // Removes every 'v' or 'V', trims surrounding whitespace, and then builds each dot-separated
    // component only from its digits. So "v1.10" gives [1, 10] and "1.2rc3" gives [1, 23]. Empty
    // or blank text gives an empty list.
    auto components = [] (const std::string& s)
    {
        std::vector<long long> out;
        std::string t;
        for (char c : s)
            if (c != 'v' && c != 'V')
                t += c;
        auto first = t.find_first_not_of (" \t\r\n");
        if (first == std::string::npos)
            return out;
        t = t.substr (first, t.find_last_not_of (" \t\r\n") - first + 1);
        long long n = 0;
        for (char c : t)
        {
            if (c == '.')
            {
                out.push_back (n);
                n = 0;
            }
            else if (c >= '0' && c <= '9')
                n = n * 10 + (c - '0');
        }
        out.push_back (n);
        return out;
    };
    auto x = components (a), y = components (b);
    // A missing component counts as 0, so "1.0" equals "1", and "1.10" is greater than "1.9"
    // because 10 > 9 in the second slot.
    for (size_t i = 0; i < std::max (x.size(), y.size()); ++i)
    {
        auto p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

// Gives the prefix followed by 32 lower-case hex digits taken from two 64-bit draws. The engine is
// shared by every caller, so the mutex serialises the draws when handler threads and test threads
// call at the same time.
std::string randomToken (const char* prefix)
{
    static std::mutex lock;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g (lock);
    char buf[40];
    std::snprintf (buf, sizeof (buf), "%016llx%016llx", (unsigned long long)rng(), (unsigned long long)rng());
    return std::string (prefix) + buf;
}

std::string replaceAll (std::string s, const std::string& what, const std::string& with)
{
    // Searching resumes after the inserted text, so a replacement that contains `what` is not
    // expanded a second time.
    for (size_t pos = 0; (pos = s.find (what, pos)) != std::string::npos; pos += with.size())
        s.replace (pos, what.size(), with);
    return s;
}

std::string baseName (const std::string& path)
{
    auto slash = path.find_last_of ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// One problem of a request body or query, in the list form of a 422 "detail".
Json problem (const std::vector<std::string>& loc, const std::string& msg, const std::string& type)
{
    return Json{{"loc", loc}, {"msg", msg}, {"type", type}};
}

// One expected member of a JSON request body, checked by checkFields. `type` must be string,
// boolean or object; any other value is checked as an object.
struct Field
{
    const char* name;
    Json::value_t type; // string, boolean or object
    bool required;
};

// Adds one problem to `problems` for each field that is missing or null and also required, has the
// wrong JSON type, or is an empty string. `at` is the location prefix; for example, with at
// ["body","client"] a missing "id" is reported at ["body","client","id"]. An optional field that
// is missing or null adds nothing.
void checkFields (const Json& body, const std::vector<Field>& fields, const std::vector<std::string>& at,
                  Json& problems)
{
    for (auto& f : fields)
    {
        auto loc = at;
        loc.push_back (f.name);
        auto it = body.find (f.name);
        if (it == body.end() || it->is_null())
        {
            if (f.required)
                problems.push_back (problem (loc, "field required", "value_error.missing"));
            continue;
        }
        bool ok = f.type == Json::value_t::string    ? it->is_string()
                  : f.type == Json::value_t::boolean ? it->is_boolean()
                                                     : it->is_object();
        if (!ok)
        {
            const char* name = f.type == Json::value_t::string    ? "str"
                               : f.type == Json::value_t::boolean ? "bool"
                                                                  : "dict";
            problems.push_back (
                problem (loc, std::string (name) + " type expected", std::string ("type_error.") + name));
        }
        else if (f.type == Json::value_t::string && it->get<std::string>().empty())
            problems.push_back (
                problem (loc, "ensure this value has at least 1 characters", "value_error.any_str.min_length"));
    }
}

// A file as the server hands it out. It holds the real size and digest of the bytes served, plus
// the announced size and digest placed in JSON, which can differ from the real ones when the test
// input asks for overrides.
struct ServedFile
{
    std::string filename;
    std::string path; // empty: serve `bytes`
    std::string bytes;
    int64_t size = 0;
    std::string sha256;
    Json signature; // null when none
    FakeFile::UrlStyle urlStyle = FakeFile::UrlStyle::Absolute;
    std::string announcedSha256;
    int64_t announcedSize = 0;
};

// Reads the file (once, to hash it); false when it cannot be read.
bool prepareFile (const FakeFile& in, const std::string& fallbackName, ServedFile& out)
{
    out.path = in.path;
    out.bytes = in.bytes;
    out.filename = !in.filename.empty() ? in.filename : !in.path.empty() ? baseName (in.path) : fallbackName;
    if (!in.path.empty())
    {
        struct stat st
        {
        };
        if (::stat (in.path.c_str(), &st) != 0 || !S_ISREG (st.st_mode))
            return false;
        out.size = (int64_t)st.st_size;
        // Benchmarks serve the same large file from many servers: hash it once per process.
        static std::mutex cacheLock;
        static std::map<std::string, std::string> digests;
        auto key = in.path + "|" + std::to_string (st.st_size) + "|" + std::to_string (st.st_mtim.tv_sec) + "." +
                   std::to_string (st.st_mtim.tv_nsec) + "|" + std::to_string (st.st_ino);
        {
            std::lock_guard<std::mutex> g (cacheLock);
            auto it = digests.find (key);
            if (it != digests.end())
                out.sha256 = it->second;
        }
        if (out.sha256.empty())
        {
            out.sha256 = FakeApiServer::sha256OfFileHex (in.path);
            std::lock_guard<std::mutex> g (cacheLock);
            digests[key] = out.sha256;
        }
        if (out.sha256.empty())
            return false;
    }
    else
    {
        out.size = (int64_t)in.bytes.size();
        out.sha256 = FakeApiServer::sha256Hex (in.bytes);
    }
    out.signature = nullptr;
    if (!in.signatureJson.empty())
    {
        out.signature = Json::parse (in.signatureJson, nullptr, false);
        if (out.signature.is_discarded())
            return false;
    }
    out.urlStyle = in.urlStyle;
    // The announced values fall back to the real ones: an empty sha256Override or a negative
    // sizeOverride means no override.
    out.announcedSha256 = in.sha256Override.empty() ? out.sha256 : in.sha256Override;
    out.announcedSize = in.sizeOverride >= 0 ? in.sizeOverride : out.size;
    return true;
}

// Streams a file from disk in pieces; the whole file is never in memory.
struct OpenFile
{
    int fd = -1;
    std::vector<char> buffer;
    explicit OpenFile (const std::string& path) : fd (::open (path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
};
} // namespace

// All server state. The maps users, sessions, tokens, products, ownership, installers, releases,
// grants and pictures, together with the settings, are read and written only under `lock`. handle
// takes `lock` for the whole of routing, so the handler methods below assume it is held.
struct FakeApiServer::Impl
{
    struct User
    {
        std::string id, email, password, displayName, role;
        bool disabled = false;
    };
    struct Session
    {
        std::string email;
        bool revoked = false;
    };
    struct AccessToken
    {
        std::string sessionId;
        int64_t expiresAtMs = 0;
    };
    struct RefreshToken
    {
        std::string sessionId;
        bool used = false;
    };
    struct Owned
    {
        std::string licenseId, email, productId;
    };
    // A registered installer. Grants point into `file` through an aliasing shared_ptr, so an
    // Installer outlives its removal from `installers` for as long as a grant refers to it.
    struct Installer
    {
        std::string productId, version, platform, arch;
        bool disabled = false;
        ServedFile file;
    };
    // A download token: the file it serves and when it stops working. Any number of fetches are
    // allowed until then.
    struct Grant
    {
        std::shared_ptr<const ServedFile> file;
        int64_t expiresAtMs = 0;
    };
    // Queued answers for requests whose path equals `path`, or starts with it when `path` ends in
    // '*'. An empty method matches any method.
    struct Script
    {
        std::string path;
        std::string method;
        std::deque<FakeAnswer> answers;
    };

    mutable std::mutex lock;
    std::map<std::string, User> users; // by e-mail
    std::map<std::string, Session> sessions;
    std::map<std::string, AccessToken> accessTokens;
    std::map<std::string, RefreshToken> refreshTokens;
    // Product manifests stored as given. addProduct and addInstaller write the installer entries
    // of each product's registered files into the "versions" array.
    std::map<std::string, Json> products; // by product id, in id order
    std::vector<std::string> productOrder;
    std::vector<Owned> owned;
    std::vector<std::shared_ptr<Installer>> installers;
    std::map<std::string, std::shared_ptr<const ServedFile>> releaseFiles; // by "platform/arch"
    std::map<std::string, Json> releases;                                  // by "platform/arch"
    std::map<std::string, Grant> grants;
    // Each entry holds the bytes and then the Content-Type given to addPicture.
    std::map<std::string, std::pair<std::string, std::string>> pictures; // name -> bytes, type
    int tokenLifetime = 900;
    int grantLifetime = 900;
    bool controlEnabled = false;
    std::function<void (const std::string&, const std::string&)> publishListener;
    std::function<void (const FakeApiServer::SessionList&)> sessionsListener;
    int nextUser = 1;
    int nextLicense = 1;

    std::mutex scriptLock;
    std::vector<Script> scripts;

    mutable std::mutex recordLock;
    mutable std::condition_variable recordChanged;
    std::vector<RecordedRequest> record;

    httplib::Server http;
    std::thread httpThread;
    std::unique_ptr<FakeWireFront> front;
    int httpPort = 0;

    // Puts a test's path under /api/v2 unless it already starts with /api/; for example
    // "auth/login" and "/auth/login" both become "/api/v2/auth/login", while "/api/v1/x" is kept
    // as it is.
    static std::string fullPath (const std::string& path)
    {
        if (path.rfind ("/api/", 0) == 0)
            return path;
        return "/api/v2" + (path.empty() || path[0] != '/' ? "/" + path : path);
    }

    // Uses the port of the front, not the internal httplib port, so URLs sent to clients go
    // through the front; the port is 0 before start.
    std::string root() const { return "http://127.0.0.1:" + std::to_string (front ? front->port() : 0); }

    // Dumps the JSON and replaces every "{{root}}" in the text, so manifests can hold
    // root-relative URLs such as "{{root}}/api/v2/media/a.png".
    std::string resolve (const Json& j) const { return replaceAll (j.dump(), "{{root}}", root()); }

    // Scripts are tried in the order they were queued, and the first whose path and method match
    // gives up its oldest answer. A script is removed once its last answer is used, so later
    // scripts for the same path take over. When nothing matches, FakeAnswer::real() is returned.
    FakeAnswer decide (const RecordedRequest& r)
    {
        std::lock_guard<std::mutex> g (scriptLock);
        for (auto it = scripts.begin(); it != scripts.end(); ++it)
        {
            bool prefix = !it->path.empty() && it->path.back() == '*';
            bool pathMatches =
                prefix ? r.path.rfind (it->path.substr (0, it->path.size() - 1), 0) == 0 : r.path == it->path;
            if (!pathMatches || (!it->method.empty() && it->method != r.method))
                continue;
            // queue never stores an empty list, and a script is erased as soon as it empties, so
            // front() always has an answer here.
            auto answer = it->answers.front();
            it->answers.pop_front();
            if (it->answers.empty())
                scripts.erase (it);
            return answer;
        }
        return FakeAnswer::real();
    }

    // Appends under recordLock and notifies after the lock is released, which wakes every
    // waitForRequests caller so it can check the new count.
    void remember (const RecordedRequest& r)
    {
        {
            std::lock_guard<std::mutex> g (recordLock);
            record.push_back (r);
        }
        recordChanged.notify_all();
    }

    // --- answers ---------------------------------------------------------------------
    static void sendJson (httplib::Response& res, int status, const std::string& body)
    {
        res.status = status;
        res.set_content (body, "application/json");
    }

    // Error body shape: {"error":{"code":...,"message":...,"details":{}}}. Validation errors use
    // sendProblems and the 422 "detail" list instead.
    static void sendError (httplib::Response& res, int status, const std::string& code, const std::string& message)
    {
        Json j;
        j["error"] = {{"code", code}, {"message", message}, {"details", Json::object()}};
        sendJson (res, status, j.dump());
    }

    static void sendProblems (httplib::Response& res, const Json& problems)
    {
        sendJson (res, 422, Json{{"detail", problems}}.dump());
    }

    Json userJson (const User& u) const
    {
        return Json{{"id", u.id}, {"email", u.email}, {"display_name", u.displayName}, {"role", u.role}};
    }

    // Caller holds `lock`.
    FakeTokens newSessionTokens (const std::string& sessionId)
    {
        FakeTokens t;
        t.accessToken = randomToken ("at_");
        t.refreshToken = randomToken ("rt_");
        t.expiresIn = tokenLifetime;
        accessTokens[t.accessToken] = {sessionId, nowMs() + (int64_t)tokenLifetime * 1000};
        refreshTokens[t.refreshToken] = {sessionId, false};
        return t;
    }

    // Caller holds `lock`.
    void sessionsChanged()
    {
        if (!sessionsListener)
            return;
        FakeApiServer::SessionList live;
        for (const auto& [token, refresh] : refreshTokens)
            if (!refresh.used && !sessions[refresh.sessionId].revoked)
                live.emplace_back (token, sessions[refresh.sessionId].email);
        sessionsListener (live);
    }

    // Creates a session with a fresh "s_" id and its first token pair. Caller holds `lock`.
    FakeTokens startSession (const std::string& email)
    {
        auto sessionId = randomToken ("s_");
        sessions[sessionId] = {email, false};
        return newSessionTokens (sessionId);
    }

    // The signed-in user of a bearer request, or an answer already written.
    const User* authorise (const httplib::Request& req, httplib::Response& res)
    {
        auto header = req.get_header_value ("Authorization");
        if (header.rfind ("Bearer ", 0) != 0 || header.size() <= 7)
        {
            sendError (res, 401, "unauthenticated", "Authentication required.");
            return nullptr;
        }
        auto it = accessTokens.find (header.substr (7));
        if (it == accessTokens.end() || sessions[it->second.sessionId].revoked)
        {
            sendError (res, 401, "unauthenticated", "Invalid access token.");
            return nullptr;
        }
        if (nowMs() >= it->second.expiresAtMs)
        {
            sendError (res, 401, "token_expired", "The access token has expired.");
            return nullptr;
        }
        auto user = users.find (sessions[it->second.sessionId].email);
        if (user == users.end())
        {
            sendError (res, 401, "unauthenticated", "Unknown user.");
            return nullptr;
        }
        if (user->second.disabled)
        {
            sendError (res, 403, "account_disabled", "This account has been disabled.");
            return nullptr;
        }
        return &user->second;
    }

    bool readBody (const httplib::Request& req, httplib::Response& res, Json& body)
    {
        auto type = req.get_header_value ("Content-Type");
        // A prefix test, so "application/json; charset=utf-8" is accepted. Valid JSON that is not
        // an object, such as an array, gets a 422 instead of the 415.
        if (type.rfind ("application/json", 0) != 0)
        {
            sendJson (res, 415, Json{{"detail", "Content-Type must be application/json"}}.dump());
            return false;
        }
        body = Json::parse (req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
        {
            sendProblems (res,
                          Json::array ({problem ({"body"}, "a JSON object is required", "value_error.jsondecode")}));
            return false;
        }
        return true;
    }

    bool checkBody (const Json& body, const std::vector<Field>& fields, httplib::Response& res)
    {
        Json problems = Json::array();
        checkFields (body, fields, {"body"}, problems);
        if (!problems.empty())
        {
            sendProblems (res, problems);
            return false;
        }
        return true;
    }

    // A parameter that is absent and one given as "platform=" are both reported missing; both
    // names are checked so that one 422 can list both problems.
    bool checkQuery (const httplib::Request& req, httplib::Response& res)
    {
        Json problems = Json::array();
        for (auto* name : {"platform", "arch"})
            if (req.get_param_value (name).empty())
                problems.push_back (problem ({"query", name}, "field required", "value_error.missing"));
        if (!problems.empty())
            sendProblems (res, problems);
        return problems.empty();
    }

    // --- account data ----------------------------------------------------------------
    // The version entry a download or "latest" request gets: the given one, else the
    // highest published one that has an installer for the platform.
    std::shared_ptr<Installer> findInstaller (const std::string& productId, const std::string& version,
                                              const std::string& platform, const std::string& arch)
    {
        auto matches = [&] (const Installer& i) { return i.productId == productId && i.platform == platform; };
        // Prefers the installer whose arch matches exactly. Failing that, it returns the first
        // installer of the same product, platform and version on any arch, so a request for arm64
        // can receive an x64 installer.
        auto pick = [&] (const std::string& v) -> std::shared_ptr<Installer>
        {
            std::shared_ptr<Installer> anyArch;
            for (auto& i : installers)
                if (matches (*i) && i->version == v)
                {
                    if (i->arch == arch)
                        return i;
                    if (!anyArch)
                        anyArch = i;
                }
            return anyArch;
        };
        if (!version.empty())
            return pick (version);
        auto product = products.find (productId);
        if (product == products.end() || !product->second["versions"].is_array())
            return nullptr;
        std::string best;
        std::shared_ptr<Installer> chosen;
        for (auto& v : product->second["versions"])
        {
            if (!v.is_object() || !v.value ("version", Json()).is_string())
                continue;
            // A missing or non-boolean "published" counts as published; only an explicit false
            // holds a version back.
            if (v.contains ("published") && v["published"].is_boolean() && !v["published"].get<bool>())
                continue;
            auto text = v["version"].get<std::string>();
            auto found = pick (text);
            if (found && (!chosen || compareVersionTexts (text, best) > 0))
            {
                chosen = found;
                best = text;
            }
        }
        return chosen;
    }

    // Uses the same published rule as findInstaller but does not need an installer. Gives the
    // empty string when the manifest has no usable version entries.
    std::string latestPublished (const Json& manifest) const
    {
        std::string best;
        bool any = false;
        if (manifest.contains ("versions") && manifest["versions"].is_array())
            for (auto& v : manifest["versions"])
            {
                if (!v.is_object() || !v.contains ("version") || !v["version"].is_string())
                    continue;
                if (v.contains ("published") && v["published"].is_boolean() && !v["published"].get<bool>())
                    continue;
                auto text = v["version"].get<std::string>();
                if (!any || compareVersionTexts (text, best) > 0)
                    best = text;
                any = true;
            }
        return best;
    }

    std::string fileUrl (const ServedFile& f, const std::string& relative) const
    {
        switch (f.urlStyle)
        {
        case FakeFile::UrlStyle::Absolute:
            return root() + "/api/v2" + relative;
        case FakeFile::UrlStyle::HostRelative:
            return "/api/v2" + relative;
        case FakeFile::UrlStyle::BaseRelative:
            return relative;
        }
        return relative;
    }

    // Registers a new grant token that expires after grantLifetime seconds and describes it. The
    // URL embeds the token and the encoded file name, and serveGrant reads the token back from the
    // third path segment. The size and sha256 are the announced values, not necessarily those of
    // the bytes served. Caller holds `lock`.
    Json grantJson (const std::shared_ptr<const ServedFile>& file, const std::string& version)
    {
        auto token = randomToken ("dl_");
        auto expires = nowMs() + (int64_t)grantLifetime * 1000;
        grants[token] = {file, expires};
        Json j{{"url", fileUrl (*file, "/downloads/files/" + token + "/" + percentEncode (file->filename))},
               {"token", token},
               {"filename", file->filename},
               {"version", version},
               {"sha256", file->announcedSha256},
               {"size", file->announcedSize}};
        if (!file->signature.is_null())
            j["signature_info"] = file->signature;
        j["expires_at"] = isoTime (expires);
        return j;
    }

    // In-memory files are copied into the response in one piece. Disk files are streamed with a
    // fixed Content-Length taken from the size recorded when the file was prepared. If the file
    // cannot be opened at all, the 404 replaces the 200 set above.
    static void serveFile (const ServedFile& f, httplib::Response& res)
    {
        res.status = 200;
        res.set_header ("Content-Disposition", "attachment; filename=\"" + f.filename + "\"");
        if (f.path.empty())
        {
            res.set_content (f.bytes, "application/octet-stream");
            return;
        }
        auto file = std::make_shared<OpenFile> (f.path);
        if (file->fd < 0)
        {
            sendError (res, 404, "installer_not_found", "The installer file is missing.");
            return;
        }
        // The lambda captures only the OpenFile and not `f` or any Impl state, so it can safely
        // run after handle returns and `lock` is released.
        res.set_content_provider ((size_t)f.size, "application/octet-stream",
                                  [file] (size_t offset, size_t length, httplib::DataSink& sink)
                                  {
                                      // httplib asks for a byte range. At most 256 KiB is read per
                                      // call, and pread at the given offset uses no shared file
                                      // position. A read of 0 or an error returns false, which
                                      // ends the transfer early.
                                      file->buffer.resize (std::min<size_t> (length, 256 * 1024));
                                      auto n =
                                          ::pread (file->fd, file->buffer.data(), file->buffer.size(), (off_t)offset);
                                      if (n <= 0)
                                          return false;
                                      return sink.write (file->buffer.data(), (size_t)n);
                                  });
    }

    // --- routing ---------------------------------------------------------------------
    void handle (const httplib::Request& req, httplib::Response& res)
    {
        // The front can pass a request id in its header, which is echoed back; direct requests get
        // a fresh "req_" id.
        auto rid = req.get_header_value (FakeWireFront::requestIdHeader);
        res.set_header ("X-Request-Id", rid.empty() ? randomToken ("req_") : rid);

        auto rawPath = req.target.substr (0, req.target.find ('?'));
        // The control endpoints sit outside /api/v2. While they are disabled, the request falls
        // through to the prefix check below and gets the plain 404, as any other unknown path
        // does.
        if (rawPath == "/__control/publish" || rawPath == "/__control/requests")
        {
            std::lock_guard<std::mutex> g (lock);
            if (controlEnabled)
                return rawPath == "/__control/publish" ? controlPublish (req, res) : controlRequests (req, res);
        }
        if (rawPath.rfind ("/api/v2/", 0) != 0)
            return sendError (res, 404, "not_found", "Not found.");
        // Removes "/api/v2" and keeps the slash after it, so "/api/v2/auth/me" becomes ["auth",
        // "me"].
        auto parts = splitPath (rawPath.substr (7));
        const auto& m = req.method;
        // Matches a route pattern segment by segment with the same count; "*" matches any single
        // segment. For example ["products","*","latest"] matches /products/p1/latest but not
        // /products/p1.
        auto is = [&] (const std::vector<const char*>& want)
        {
            if (parts.size() != want.size())
                return false;
            size_t i = 0;
            for (auto* w : want)
            {
                if (std::string (w) != "*" && parts[i] != w)
                    return false;
                ++i;
            }
            return true;
        };

        std::lock_guard<std::mutex> g (lock);

        // Pictures and files are plain downloads: no client headers required.
        if (m == "GET" && is ({"media", "*"}))
            return servePicture (parts[1], res);
        if (m == "GET" && is ({"downloads", "files", "*", "*"}))
            return serveGrant (parts[2], res);
        if (m == "GET" && is ({"license-manager", "files", "*", "*"}))
            return serveRelease (parts[2], parts[3], res);

        struct Route
        {
            const char* method;
            std::vector<const char*> path;
            void (Impl::*handler) (const httplib::Request&, httplib::Response&, const std::vector<std::string>&);
        };
        static const Route routes[] = {
            {"POST", {"auth", "login"}, &Impl::login},
            {"POST", {"auth", "refresh"}, &Impl::refresh},
            {"POST", {"auth", "logout"}, &Impl::logout},
            {"GET", {"auth", "me"}, &Impl::me},
            {"POST", {"auth", "password-reset"}, &Impl::passwordReset},
            {"GET", {"account", "products"}, &Impl::accountProducts},
            {"GET", {"products", "*"}, &Impl::product},
            {"GET", {"products", "*", "latest"}, &Impl::productLatest},
            {"POST", {"downloads", "request"}, &Impl::downloadRequest},
            {"GET", {"license-manager", "latest"}, &Impl::releaseLatest},
            {"POST", {"license-manager", "download"}, &Impl::releaseDownload},
        };
        // When the path of some route matches but no route has the same method, the answer is 405
        // rather than 404.
        bool pathKnown = false;
        for (auto& r : routes)
        {
            if (!is (r.path))
                continue;
            pathKnown = true;
            if (m != r.method)
                continue;
            // The client headers are checked only after both the path and the method have matched,
            // so unknown paths still get 404 and wrong methods 405 without them.
            if (req.get_header_value ("X-Qelo-Client").empty())
                return sendError (res, 400, "client_required", "The X-Qelo-Client header is missing.");
            if (req.get_header_value ("X-Qelo-Client-Id").empty())
                return sendError (res, 400, "client_required", "The X-Qelo-Client-Id header is missing.");
            return (this->*r.handler) (req, res, parts);
        }
        if (pathKnown)
            return sendJson (res, 405, Json{{"detail", "Method Not Allowed"}}.dump());
        sendError (res, 404, "not_found", "Not found.");
    }

    // For tests driving a server in another process: publishes a held-back version.
    void controlPublish (const httplib::Request& req, httplib::Response& res)
    {
        if (req.method != "POST")
            return sendJson (res, 405, Json{{"detail", "Method Not Allowed"}}.dump());
        Json body;
        if (!readBody (req, res, body) ||
            !checkBody (body, {{"product_id", Json::value_t::string, true}, {"version", Json::value_t::string, true}},
                        res))
            return;
        const auto productId = body["product_id"].get<std::string>();
        const auto version = body["version"].get<std::string>();
        if (!publish (productId, version))
            return sendError (res, 404, "not_found", "No such product version.");
        if (publishListener)
            publishListener (productId, version);
        sendJson (res, 200, Json{{"ok", true}}.dump());
    }

    // For tests driving a server in another process: what was asked of it so far, each request's
    // method and target in order (never a header or a body, which may hold a password).
    void controlRequests (const httplib::Request& req, httplib::Response& res)
    {
        if (req.method != "GET")
            return sendJson (res, 405, Json{{"detail", "Method Not Allowed"}}.dump());
        auto asked = Json::array();
        {
            std::lock_guard<std::mutex> g (recordLock);
            for (const auto& r : record)
                asked.push_back (r.method + " " + r.target);
        }
        sendJson (res, 200, Json{{"requests", asked}}.dump (-1, ' ', false, Json::error_handler_t::replace));
    }

    // Marks the first version entry whose "version" text equals `version` as published. Returns
    // false when the product, its "versions" array or that version is missing. Caller holds
    // `lock`.
    bool publish (const std::string& productId, const std::string& version)
    {
        auto p = products.find (productId);
        if (p == products.end() || !p->second["versions"].is_array())
            return false;
        for (auto& v : p->second["versions"])
            if (v.is_object() && v.value ("version", Json()) == Json (version))
            {
                v["published"] = true;
                return true;
            }
        return false;
    }

    // Every problem, including those in the nested client object, is collected into one 422 before
    // credentials are looked at. The e-mail must match a users key exactly. An unknown e-mail and
    // a wrong password get the same 401, and a disabled account is reported only after the
    // password has matched.
    void login (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        Json body;
        if (!readBody (req, res, body))
            return;
        Json problems = Json::array();
        checkFields (body,
                     {{"email", Json::value_t::string, true},
                      {"password", Json::value_t::string, true},
                      {"remember_me", Json::value_t::boolean, true},
                      {"client", Json::value_t::object, true}},
                     {"body"}, problems);
        // The nested check runs only when "client" is an object; when it is missing or of the
        // wrong type, the outer check has already reported it.
        if (body.contains ("client") && body["client"].is_object())
            checkFields (body["client"],
                         {{"id", Json::value_t::string, true},
                          {"app", Json::value_t::string, true},
                          {"version", Json::value_t::string, true},
                          {"platform", Json::value_t::string, true},
                          {"arch", Json::value_t::string, true}},
                         {"body", "client"}, problems);
        if (!problems.empty())
            return sendProblems (res, problems);

        auto user = users.find (body["email"].get<std::string>());
        if (user == users.end() || user->second.password != body["password"].get<std::string>())
            return sendError (res, 401, "invalid_credentials", "Incorrect email or password.");
        if (user->second.disabled)
            return sendError (res, 403, "account_disabled", "This account has been disabled.");
        auto t = startSession (user->first);
        sessionsChanged();
        Json out{{"access_token", t.accessToken},
                 {"refresh_token", t.refreshToken},
                 {"token_type", "bearer"},
                 {"expires_in", t.expiresIn},
                 {"user", userJson (user->second)}};
        sendJson (res, 200, out.dump());
    }

    // Rotates tokens: the presented refresh token is marked used and a new pair is issued for the
    // same session. Access tokens issued earlier in the session stay valid until they expire.
    void refresh (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        Json body;
        if (!readBody (req, res, body) || !checkBody (body, {{"refresh_token", Json::value_t::string, true}}, res))
            return;
        auto it = refreshTokens.find (body["refresh_token"].get<std::string>());
        if (it == refreshTokens.end())
            return sendError (res, 401, "unauthenticated", "Unknown refresh token.");
        auto& session = sessions[it->second.sessionId];
        // This check comes before the revoked check, so presenting a used token always answers
        // refresh_reused and also revokes the session.
        if (it->second.used)
        {
            // A rotated token came back: someone else may hold the chain, so end the session.
            session.revoked = true;
            sessionsChanged();
            return sendError (res, 401, "refresh_reused", "This refresh token has already been used.");
        }
        if (session.revoked)
            return sendError (res, 401, "unauthenticated", "The session has ended.");
        auto user = users.find (session.email);
        if (user == users.end())
            return sendError (res, 401, "unauthenticated", "Unknown user.");
        if (user->second.disabled)
            return sendError (res, 403, "account_disabled", "This account has been disabled.");
        it->second.used = true;
        auto t = newSessionTokens (it->second.sessionId);
        sessionsChanged();
        Json out{{"access_token", t.accessToken},
                 {"refresh_token", t.refreshToken},
                 {"token_type", "bearer"},
                 {"expires_in", t.expiresIn}};
        sendJson (res, 200, out.dump());
    }

    // Revokes the session of the given refresh token only when it belongs to the same user, and
    // always revokes the session behind the bearer token. An unknown refresh token is not an
    // error, so the answer is 200 either way.
    void logout (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        auto* user = authorise (req, res);
        if (!user)
            return;
        Json body;
        if (!readBody (req, res, body) || !checkBody (body, {{"refresh_token", Json::value_t::string, true}}, res))
            return;
        auto it = refreshTokens.find (body["refresh_token"].get<std::string>());
        if (it != refreshTokens.end() && sessions[it->second.sessionId].email == user->email)
            sessions[it->second.sessionId].revoked = true;
        // Taking substr(7) is in range because authorise has already required the "Bearer "
        // prefix.
        auto bearer = accessTokens.find (req.get_header_value ("Authorization").substr (7));
        if (bearer != accessTokens.end())
            sessions[bearer->second.sessionId].revoked = true;
        sessionsChanged();
        sendJson (res, 200, Json{{"ok", true}}.dump());
    }

    void me (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        if (auto* user = authorise (req, res))
            sendJson (res, 200, userJson (*user).dump());
    }

    // Returns 404 for an unknown e-mail and 202 otherwise; no other state changes.
    void passwordReset (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        Json body;
        if (!readBody (req, res, body) || !checkBody (body, {{"email", Json::value_t::string, true}}, res))
            return;
        if (users.count (body["email"].get<std::string>()) == 0)
            return sendError (res, 404, "user_not_found", "No account uses this e-mail address.");
        sendJson (res, 202, Json{{"ok", true}}.dump());
    }

    // Lists one entry for each ownership record of the user, so a product owned twice appears
    // twice. A product without a manifest is listed with an empty "product" object.
    // current_version falls back to the highest published version when the manifest's value is
    // missing, empty or not a string.
    void accountProducts (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        auto* user = authorise (req, res);
        if (!user)
            return;
        Json list = Json::array();
        for (auto& o : owned)
        {
            if (o.email != user->email)
                continue;
            auto p = products.find (o.productId);
            Json summary = Json::object();
            if (p != products.end())
            {
                auto& mf = p->second;
                auto current = mf.value ("current_version", Json (""));
                summary = Json{{"name", mf.value ("name", Json (""))},
                               {"short_name", mf.value ("short_name", Json (""))},
                               {"image_url", mf.value ("image_url", Json (""))},
                               {"current_version", current.is_string() && !current.get<std::string>().empty()
                                                       ? current
                                                       : Json (latestPublished (mf))},
                               {"formats", mf.value ("formats", Json::array())}};
            }
            list.push_back (Json{{"license_id", o.licenseId}, {"product_id", o.productId}, {"product", summary}});
        }
        sendJson (res, 200, replaceAll (Json{{"products", list}}.dump(), "{{root}}", root()));
    }

    bool owns (const std::string& email, const std::string& productId) const
    {
        for (auto& o : owned)
            if (o.email == email && o.productId == productId)
                return true;
        return false;
    }

    // Checks existence (404) before ownership (403). The manifest is sent with "{{root}}"
    // replaced.
    void product (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts)
    {
        auto* user = authorise (req, res);
        if (!user)
            return;
        auto p = products.find (parts[1]);
        if (p == products.end())
            return sendError (res, 404, "product_not_found", "Product not found.");
        if (!owns (user->email, parts[1]))
            return sendError (res, 403, "not_owned", "This account does not own the product.");
        sendJson (res, 200, resolve (p->second));
    }

    void productLatest (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts)
    {
        auto* user = authorise (req, res);
        if (!user || !checkQuery (req, res))
            return;
        auto p = products.find (parts[1]);
        if (p == products.end())
            return sendError (res, 404, "product_not_found", "Product not found.");
        if (!owns (user->email, parts[1]))
            return sendError (res, 403, "not_owned", "This account does not own the product.");
        // An empty version asks for the highest published version with an installer for this
        // platform. This route does not look at the installer's disabled flag; only
        // downloadRequest answers 410 for it.
        auto inst = findInstaller (parts[1], {}, req.get_param_value ("platform"), req.get_param_value ("arch"));
        if (!inst)
            return sendError (res, 404, "installer_not_found", "No installer for this platform.");
        Json version = Json::object();
        // Release details come from the manifest entry with the installer's version; if several
        // match, the last one wins, and when none does the fields are empty strings.
        for (auto& v : p->second.value ("versions", Json::array()))
            if (v.is_object() && v.value ("version", Json()) == Json (inst->version))
                version = v;
        Json out{{"product_id", parts[1]},
                 {"version", inst->version},
                 {"released_at", version.value ("released_at", Json (""))},
                 {"release_notes", version.value ("release_notes", Json (""))},
                 {"installer", installerEntry (*inst)}};
        sendJson (res, 200, out.dump());
    }

    // The manifest form of an installer, with its announced digest and size. It is static so that
    // FakeApiServer::addProduct can use it.
    static Json installerEntry (const Installer& i)
    {
        Json j{{"platform", i.platform},
               {"arch", i.arch},
               {"filename", i.file.filename},
               {"sha256", i.file.announcedSha256},
               {"size", i.file.announcedSize}};
        if (!i.file.signature.is_null())
            j["signature"] = i.file.signature;
        return j;
    }

    void downloadRequest (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        auto* user = authorise (req, res);
        if (!user)
            return;
        Json body;
        if (!readBody (req, res, body) || !checkBody (body,
                                                      {{"product_id", Json::value_t::string, true},
                                                       {"license_id", Json::value_t::string, true},
                                                       {"platform", Json::value_t::string, true},
                                                       {"arch", Json::value_t::string, true},
                                                       {"version", Json::value_t::string, false}},
                                                      res))
            return;
        auto productId = body["product_id"].get<std::string>();
        auto licenseId = body["license_id"].get<std::string>();
        bool licensed = false;
        // The license must match the id, the e-mail and the product all together; owning the
        // product under another license id is not enough.
        for (auto& o : owned)
            licensed = licensed || (o.licenseId == licenseId && o.email == user->email && o.productId == productId);
        if (!licensed)
            return sendError (res, 403, "not_owned", "This license does not cover the product.");
        auto version = body.contains ("version") && body["version"].is_string() ? body["version"].get<std::string>()
                                                                                : std::string();
        auto inst =
            findInstaller (productId, version, body["platform"].get<std::string>(), body["arch"].get<std::string>());
        if (!inst)
            return sendError (res, 404, "installer_not_found", "No installer for this platform.");
        if (inst->disabled)
            return sendError (res, 410, "installer_disabled", "This installer version has been withdrawn.");
        // Aliasing constructor: the pointer refers to inst->file but shares ownership of the whole
        // Installer, so the grant keeps it alive after addInstaller replaces it.
        auto file = std::shared_ptr<const ServedFile> (inst, &inst->file);
        sendJson (res, 200, grantJson (file, inst->version).dump());
    }

    // setRelease writes releaseFiles and releases under the same key, so at() finds the entry for
    // any key taken from releaseFiles.
    Json releaseInfo (const std::string& key, const std::shared_ptr<const ServedFile>& file) const
    {
        auto& r = releases.at (key);
        Json j{{"version", r["version"]},         {"filename", file->filename},
               {"sha256", file->announcedSha256}, {"release_notes", r["release_notes"]},
               {"url", releaseUrl (key, *file)},  {"size", file->announcedSize},
               {"mandatory", r["mandatory"]}};
        if (!file->signature.is_null())
            j["signature_info"] = file->signature;
        return j;
    }

    // Turns "platform/arch" into "platform-arch", so "windows/x64" with file "a.exe" gives
    // "/license-manager/files/windows-x64/a.exe"; serveRelease undoes this.
    std::string releaseUrl (const std::string& key, const ServedFile& f) const
    {
        return fileUrl (f, "/license-manager/files/" + percentEncode (key.substr (0, key.find ('/'))) + "-" +
                               percentEncode (key.substr (key.find ('/') + 1)) + "/" + percentEncode (f.filename));
    }

    // Needs no bearer token, only the client headers and both query parameters.
    void releaseLatest (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        if (!checkQuery (req, res))
            return;
        auto key = req.get_param_value ("platform") + "/" + req.get_param_value ("arch");
        auto it = releaseFiles.find (key);
        if (it == releaseFiles.end())
            return sendError (res, 404, "not_found", "No release for this platform.");
        sendJson (res, 200, releaseInfo (key, it->second).dump());
    }

    // Issues a grant for the release file, so the download then goes through serveGrant, not
    // serveRelease.
    void releaseDownload (const httplib::Request& req, httplib::Response& res, const std::vector<std::string>&)
    {
        Json body;
        if (!readBody (req, res, body) ||
            !checkBody (body, {{"platform", Json::value_t::string, true}, {"arch", Json::value_t::string, true}}, res))
            return;
        auto key = body["platform"].get<std::string>() + "/" + body["arch"].get<std::string>();
        auto it = releaseFiles.find (key);
        if (it == releaseFiles.end())
            return sendError (res, 404, "not_found", "No release for this platform.");
        auto grant = grantJson (it->second, releases[key]["version"].get<std::string>());
        sendJson (res, 200, grant.dump());
    }

    void servePicture (const std::string& name, httplib::Response& res)
    {
        auto it = pictures.find (name);
        if (it == pictures.end())
            return sendError (res, 404, "not_found", "No such picture.");
        res.status = 200;
        res.set_content (it->second.first, it->second.second.c_str());
    }

    // The grant is not consumed: it serves any number of times until its expiry, after which it
    // answers 410.
    void serveGrant (const std::string& token, httplib::Response& res)
    {
        auto it = grants.find (token);
        if (it == grants.end())
            return sendError (res, 404, "installer_not_found", "Unknown download.");
        if (nowMs() >= it->second.expiresAtMs)
            return sendError (res, 410, "download_expired", "The download link has expired.");
        serveFile (*it->second.file, res);
    }

    // The first dash separates the platform from the arch, and no dash gives an empty arch. The
    // file name must equal the release's served file name exactly.
    void serveRelease (const std::string& platformArch, const std::string& filename, httplib::Response& res)
    {
        auto dash = platformArch.find ('-');
        auto key =
            platformArch.substr (0, dash) + "/" + (dash == std::string::npos ? "" : platformArch.substr (dash + 1));
        auto it = releaseFiles.find (key);
        if (it == releaseFiles.end() || it->second->filename != filename)
            return sendError (res, 404, "not_found", "No such release file.");
        serveFile (*it->second, res);
    }
};

FakeApiServer::FakeApiServer() : impl (std::make_unique<Impl>()) {}

// Stops the server so its thread is joined before Impl is destroyed.
FakeApiServer::~FakeApiServer()
{
    stop();
}

// Returns true without change when already started. The httplib server listens on a free loopback
// port, and the front is started on the requested port and given that internal port. If the front
// fails to start, the httplib thread is stopped and joined and false is returned.
bool FakeApiServer::start (int port)
{
    if (impl->front)
        return true;
    auto& http = impl->http;
    auto handler = [this] (const httplib::Request& req, httplib::Response& res) { impl->handle (req, res); };
    // One catch-all handler for each method, so all routing happens in Impl::handle.
    http.Get (".*", handler);
    http.Post (".*", handler);
    http.Put (".*", handler);
    http.Delete (".*", handler);
    http.Patch (".*", handler);
    // Slow and throttled clients must not make the server give up on a long download.
    http.set_write_timeout (3600, 0);
    http.set_read_timeout (60, 0);
    // Request bodies over 64 MiB are refused by httplib before they reach handle.
    http.set_payload_max_length (64 * 1024 * 1024);
    impl->httpPort = http.bind_to_any_port ("127.0.0.1");
    if (impl->httpPort <= 0)
        return false;
    impl->httpThread = std::thread ([this] { impl->http.listen_after_bind(); });
    // stop() is a no-op until the listener runs, so a stop right after start would hang.
    for (int i = 0; i < 5000 && !impl->http.is_running(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // The front asks decide which answer to give and reports each request to remember, which feeds
    // the request log.
    impl->front = std::make_unique<FakeWireFront> ([this] (const RecordedRequest& r) { return impl->decide (r); },
                                                   [this] (const RecordedRequest& r) { impl->remember (r); });
    if (!impl->front->start (port, impl->httpPort))
    {
        impl->front.reset();
        http.stop();
        impl->httpThread.join();
        return false;
    }
    return true;
}

// Stops the front first, then the httplib server, and joins its thread. The front is reset under
// `lock` because handlers read it through root() while holding that lock.
void FakeApiServer::stop()
{
    if (!impl->front)
        return;
    impl->front->stop();
    impl->http.stop();
    if (impl->httpThread.joinable())
        impl->httpThread.join();
    std::lock_guard<std::mutex> g (impl->lock);
    impl->front.reset();
}

int FakeApiServer::port() const
{
    return impl->front ? impl->front->port() : 0;
}

std::string FakeApiServer::rootUrl() const
{
    return impl->root();
}

std::string FakeApiServer::baseUrl() const
{
    return rootUrl() + "/api/v2";
}

// Creates or updates a user keyed by e-mail. An existing user keeps its id and disabled flag; a
// new one gets the next "user-N" id, for example user-1 then user-2. Returns the id.
std::string FakeApiServer::addUser (const std::string& email, const std::string& password,
                                    const std::string& displayName, const std::string& role)
{
    std::lock_guard<std::mutex> g (impl->lock);
    auto& u = impl->users[email];
    if (u.id.empty())
        u.id = "user-" + std::to_string (impl->nextUser++);
    u.email = email;
    u.password = password;
    u.displayName = displayName;
    u.role = role;
    return u.id;
}

void FakeApiServer::setUserDisabled (const std::string& email, bool disabled)
{
    std::lock_guard<std::mutex> g (impl->lock);
    auto it = impl->users.find (email);
    if (it != impl->users.end())
        it->second.disabled = disabled;
}

// Applies only to tokens issued afterwards; existing tokens keep their expiry.
void FakeApiServer::setTokenLifetime (int seconds)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->tokenLifetime = seconds;
}

void FakeApiServer::setGrantLifetime (int seconds)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->grantLifetime = seconds;
}

// Starts a session without a login request; an unknown e-mail gives empty tokens. The sessions
// listener is not called.
FakeTokens FakeApiServer::issueTokens (const std::string& email)
{
    std::lock_guard<std::mutex> g (impl->lock);
    if (impl->users.count (email) == 0)
        return {};
    return impl->startSession (email);
}

// Sets every current access token to expire at 0, so their next use answers token_expired; refresh
// tokens still work.
void FakeApiServer::expireAccessTokens()
{
    std::lock_guard<std::mutex> g (impl->lock);
    for (auto& t : impl->accessTokens)
        t.second.expiresAtMs = 0;
}

// Needs a JSON object with a non-empty string "product_id", and replaces any manifest with that
// id. Each registered installer of the product is then written into the new manifest: its version
// entry is created as published if missing, and its installer entry for the same platform and arch
// is replaced or appended. This keeps the announced digests in the manifest matching the files
// that are served.
bool FakeApiServer::addProduct (const std::string& manifestJson)
{
    auto j = Json::parse (manifestJson, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains ("product_id") || !j["product_id"].is_string() ||
        j["product_id"].get<std::string>().empty())
        return false;
    std::lock_guard<std::mutex> g (impl->lock);
    auto id = j["product_id"].get<std::string>();
    impl->products[id] = j;
    for (auto& i : impl->installers)
        if (i->productId == id)
        {
            // Keep the served files' entries in the replaced manifest.
            auto& versions = impl->products[id]["versions"];
            if (!versions.is_array())
                versions = Json::array();
            Json* entry = nullptr;
            for (auto& v : versions)
                if (v.is_object() && v.value ("version", Json()) == Json (i->version))
                    entry = &v;
            if (!entry)
            {
                versions.push_back (Json{{"version", i->version}, {"published", true}, {"installers", Json::array()}});
                entry = &versions.back();
            }
            auto& list = (*entry)["installers"];
            if (!list.is_array())
                list = Json::array();
            bool replaced = false;
            for (auto& e : list)
                if (e.is_object() && e.value ("platform", Json()) == Json (i->platform) &&
                    e.value ("arch", Json()) == Json (i->arch))
                {
                    e = Impl::installerEntry (*i);
                    replaced = true;
                }
            if (!replaced)
                list.push_back (Impl::installerEntry (*i));
        }
    return true;
}

bool FakeApiServer::publishVersion (const std::string& productId, const std::string& version)
{
    std::lock_guard<std::mutex> g (impl->lock);
    return impl->publish (productId, version);
}

void FakeApiServer::enableControl (bool enabled)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->controlEnabled = enabled;
}

void FakeApiServer::onControlPublish (std::function<void (const std::string&, const std::string&)> listener)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->publishListener = std::move (listener);
}

// Registers a chosen refresh token for a new session, so a test can hand a known token to a
// client. The sessions listener is not called.
void FakeApiServer::addSession (const std::string& email, const std::string& refreshToken)
{
    std::lock_guard<std::mutex> g (impl->lock);
    const auto sessionId = randomToken ("s_");
    impl->sessions[sessionId] = {email, false};
    impl->refreshTokens[refreshToken] = {sessionId, false};
}

void FakeApiServer::onSessionsChanged (std::function<void (const SessionList&)> listener)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->sessionsListener = std::move (listener);
}

std::string FakeApiServer::manifest (const std::string& productId) const
{
    std::lock_guard<std::mutex> g (impl->lock);
    auto it = impl->products.find (productId);
    return it == impl->products.end() ? std::string() : impl->resolve (it->second);
}

// An empty license id gives the next "lic-N". Duplicates are not checked, so the same pair can be
// owned more than once.
std::string FakeApiServer::ownProduct (const std::string& email, const std::string& productId,
                                       const std::string& licenseId)
{
    std::lock_guard<std::mutex> g (impl->lock);
    auto id = licenseId.empty() ? "lic-" + std::to_string (impl->nextLicense++) : licenseId;
    impl->owned.push_back ({id, email, productId});
    return id;
}

// Reads and hashes the file before taking `lock`, so a slow hash does not hold up requests. An
// installer with the same product, version, platform and arch is replaced. When the product
// already has a manifest, it is fed back through addProduct to insert the installer entry. That
// call happens after the lock is released because addProduct takes `lock` itself.
bool FakeApiServer::addInstaller (const FakeInstaller& installer)
{
    auto inst = std::make_shared<Impl::Installer>();
    inst->productId = installer.productId;
    inst->version = installer.version;
    inst->platform = installer.platform;
    inst->arch = installer.arch;
    inst->disabled = installer.disabled;
    if (installer.productId.empty() || installer.version.empty() ||
        !prepareFile (installer, installer.productId + "-" + installer.version + ".exe", inst->file))
        return false;
    std::string manifestText;
    {
        std::lock_guard<std::mutex> g (impl->lock);
        auto& list = impl->installers;
        for (auto it = list.begin(); it != list.end();)
            if ((*it)->productId == inst->productId && (*it)->version == inst->version &&
                (*it)->platform == inst->platform && (*it)->arch == inst->arch)
                it = list.erase (it);
            else
                ++it;
        list.push_back (inst);
        auto p = impl->products.find (installer.productId);
        if (p == impl->products.end())
            return true;
        manifestText = p->second.dump();
    }
    return addProduct (manifestText);
}

// Issues a download grant directly, with no authentication or ownership check, and returns its
// JSON, or an empty string when no installer matches. An empty version picks the highest published
// one.
std::string FakeApiServer::grant (const std::string& productId, const std::string& version, const std::string& platform,
                                  const std::string& arch)
{
    std::lock_guard<std::mutex> g (impl->lock);
    auto inst = impl->findInstaller (productId, version, platform, arch);
    if (!inst)
        return {};
    return impl->grantJson (std::shared_ptr<const ServedFile> (inst, &inst->file), inst->version).dump();
}

// Stores or replaces the picture and returns its absolute URL; before start the port in the URL is
// 0.
std::string FakeApiServer::addPicture (const std::string& name, std::string bytes, const std::string& contentType)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->pictures[name] = {std::move (bytes), contentType};
    return impl->root() + "/api/v2/media/" + percentEncode (name);
}

// Replaces the release for the platform and arch pair. The file is prepared before `lock` is
// taken.
bool FakeApiServer::setRelease (const FakeRelease& release)
{
    auto file = std::make_shared<ServedFile>();
    if (release.version.empty() || !prepareFile (release, "QeloLicenseManager-" + release.version + ".exe", *file))
        return false;
    std::lock_guard<std::mutex> g (impl->lock);
    auto key = release.platform + "/" + release.arch;
    impl->releaseFiles[key] = file;
    impl->releases[key] =
        Json{{"version", release.version}, {"release_notes", release.releaseNotes}, {"mandatory", release.mandatory}};
    return true;
}

// An empty list is ignored. The path is normalised with fullPath, so "auth/login" matches requests
// to /api/v2/auth/login, and a trailing '*' is kept for prefix matching.
void FakeApiServer::queue (const std::string& path, std::vector<FakeAnswer> answers, const std::string& method)
{
    if (answers.empty())
        return;
    std::lock_guard<std::mutex> g (impl->scriptLock);
    impl->scripts.push_back ({Impl::fullPath (path), method, {answers.begin(), answers.end()}});
}

void FakeApiServer::queue (const std::string& path, FakeAnswer answer, const std::string& method)
{
    queue (path, std::vector<FakeAnswer>{std::move (answer)}, method);
}

void FakeApiServer::clearQueues()
{
    std::lock_guard<std::mutex> g (impl->scriptLock);
    impl->scripts.clear();
}

std::vector<RecordedRequest> FakeApiServer::requests() const
{
    std::lock_guard<std::mutex> g (impl->recordLock);
    return impl->record;
}

// Compares against the recorded path exactly after normalising; a trailing '*' is not treated as a
// wildcard here.
std::vector<RecordedRequest> FakeApiServer::requestsTo (const std::string& path) const
{
    auto full = Impl::fullPath (path);
    std::vector<RecordedRequest> out;
    std::lock_guard<std::mutex> g (impl->recordLock);
    for (auto& r : impl->record)
        if (r.path == full)
            out.push_back (r);
    return out;
}

size_t FakeApiServer::requestCount() const
{
    std::lock_guard<std::mutex> g (impl->recordLock);
    return impl->record.size();
}

// Returns a default-constructed RecordedRequest when nothing has been recorded.
RecordedRequest FakeApiServer::lastRequest() const
{
    std::lock_guard<std::mutex> g (impl->recordLock);
    return impl->record.empty() ? RecordedRequest() : impl->record.back();
}

void FakeApiServer::clearRequests()
{
    std::lock_guard<std::mutex> g (impl->recordLock);
    impl->record.clear();
}

// Returns true as soon as at least `count` requests are in the log, at once if they already are,
// and false after timeoutMs otherwise. remember wakes it after each append.
bool FakeApiServer::waitForRequests (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g (impl->recordLock);
    return impl->recordChanged.wait_for (g, std::chrono::milliseconds (timeoutMs),
                                         [&] { return impl->record.size() >= count; });
}

namespace
{
// Two lower-case hex digits per byte, high nibble first.
std::string lowerHex (const unsigned char* bytes, unsigned int count)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < count; ++i)
    {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}
} // namespace

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string FakeApiServer::sha256Hex (const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest (bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return lowerHex (digest, len);
}

// Hashes the file in 1 MiB reads, so the whole file is never held in memory. Reads interrupted by
// a signal are retried. An open failure or a read error gives an empty string, which prepareFile
// treats as failure.
std::string FakeApiServer::sha256OfFileHex (const std::string& path)
{
    OpenFile file (path);
    if (file.fd < 0)
        return {};
    auto* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex (ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer (1 << 20);
    bool ok = true;
    for (;;)
    {
        auto n = ::read (file.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        EVP_DigestUpdate (ctx, buffer.data(), (size_t)n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex (ctx, digest, &len);
    EVP_MD_CTX_free (ctx);
    if (!ok)
        return {};
    return lowerHex (digest, len);
}

} // namespace qlm
