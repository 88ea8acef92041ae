/*
 * Runs the account API's JSON exchanges: request wraps send with token renewal and retries, and
 * send runs one WebTransfer and fails the whole answer when it arrives partial, oversized or
 * refused. The token fields and the refreshed listener are shared across threads under tokenLock;
 * refreshLock lets one refresh run at a time, and a refresh whose token was replaced meanwhile is
 * dropped. Endpoint methods only choose method, path, body and whether the bearer goes along.
 */
#include "core/ApiClient.h"

#include "core/AppInfo.h"
#include "core/JsonReaders.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextCase.h"
#include "platform/PlatformNames.h"

namespace qlm
{
namespace
{
juce::String normalisedEmail (const juce::String& email)
{
    return lowerCaseAllLetters (email.trim());
}

juce::int64 expiryFromNow (const juce::var& json)
{
    const auto lifetimeSeconds = jsonInt (json, "expires_in", ApiClient::defaultTokenLifetimeSeconds);
    // Epoch milliseconds; the cast comes before the multiply so a long lifetime cannot overflow
    // int. The default 900 s taken at 1,000,000 ms gives 1,900,000.
    return juce::Time::currentTimeMillis() + (juce::int64)lifetimeSeconds * 1000;
}

// Sleeps in short steps so that a cancelled worker does not wait out a retry delay.
bool waitUnlessCancelled (int ms)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;

    for (;;)
    {
        if (CancelScope::isCancelled())
            return false;

        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return true;

        // Steps of at most 20 ms and at least 1: with 45 ms left it sleeps 20, 20 and 5, and a
        // fraction of a millisecond left still sleeps 1 instead of spinning.
        juce::Thread::sleep (juce::jmin (20, juce::jmax (1, (int)left)));
    }
}

bool isExpiring (juce::int64 expiresAtMs)
{
    // An expiry of zero or less is unknown and never counts; otherwise the token counts 30 s
    // early, so one ending at 100,000 ms is expiring from 70,001 ms on.
    return expiresAtMs > 0 && juce::Time::currentTimeMillis() > expiresAtMs - ApiClient::refreshMarginMs;
}

// Product ids travel in paths escaped as address text.
juce::String escapePathSegment (const juce::String& text)
{
    static const juce::String kept (",$_-.*!'()");
    juce::String escaped;

    // Works on UTF-8 bytes, so "a b/é" becomes "a%20b%2F%C3%A9"; the slash is escaped too, so an
    // id never adds a path segment.
    for (const auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto byte = (unsigned char)*p;

        if ((byte < 0x80 && juce::CharacterFunctions::isLetterOrDigit ((char)byte)) || kept.containsChar ((char)byte))
            escaped << (char)byte;
        else
            escaped << "%" << juce::String::toHexString ((int)byte).paddedLeft ('0', 2).toUpperCase();
    }

    return escaped;
}
} // namespace

ApiClient::ApiClient (Settings& settingsToUse, Log& logToUse) : settings (settingsToUse), log (logToUse) {}

ApiClient::~ApiClient()
{
    setTokensRefreshedListener (nullptr);
}

void ApiClient::setTokensRefreshedListener (std::function<void (const TokenSet&)> listener)
{
    const juce::ScopedLock sl (tokenLock);
    onTokensRefreshed = std::move (listener);
}

bool ApiClient::hasTokensRefreshedListener() const
{
    const juce::ScopedLock sl (tokenLock);
    return onTokensRefreshed != nullptr;
}

juce::String ApiClient::baseUrl() const
{
    return settings.apiBase();
}

juce::String ApiClient::buildUrl (const juce::String& path) const
{
    if (path.startsWithIgnoreCase ("http://") || path.startsWithIgnoreCase ("https://"))
        return path;

    const auto base = baseUrl();

    if (path.startsWith ("/api/"))
    {
        // The framework's URL class reads the host only up to the first ":", which breaks an
        // IPv6 literal ("[::1]") and user information; the authority is read here instead.
        const juce::URL baseAddress (base);
        auto authority = base.fromFirstOccurrenceOf ("://", false, false);

        if (const int end = authority.indexOfAnyOf ("/?#"); end >= 0)
            authority = authority.substring (0, end);

        authority = authority.substring (authority.lastIndexOfChar ('@') + 1);

        const int hostEnd =
            authority.startsWithChar ('[') ? authority.indexOfChar (']') + 1 : authority.indexOfChar (':');
        const auto host = hostEnd > 0 ? authority.substring (0, hostEnd) : authority;
        const auto port = authority.substring (host.length()).fromFirstOccurrenceOf (":", false, false).getIntValue();

        juce::String origin = baseAddress.getScheme() + "://" + host;

        if (port > 0)
            origin << ":" << port;

        return origin + path;
    }

    return path.startsWith ("/") ? base + path : base + "/" + path;
}

juce::String ApiClient::userAgent() const
{
    return juce::String (AppInfo::name) + "/" + AppInfo::version + " (" + platformName() + "; " + archName() + ")";
}

void ApiClient::setTokens (const TokenSet& tokenSet)
{
    const juce::ScopedLock sl (tokenLock);
    accessToken = tokenSet.accessToken;
    refreshToken = tokenSet.refreshToken;
    expiresAtMs = tokenSet.expiresAtMs;
}

TokenSet ApiClient::tokens() const
{
    const juce::ScopedLock sl (tokenLock);
    return {accessToken, refreshToken, expiresAtMs};
}

void ApiClient::clearTokens()
{
    setTokens ({});
}

bool ApiClient::hasTokens() const
{
    const juce::ScopedLock sl (tokenLock);
    return accessToken.isNotEmpty() || refreshToken.isNotEmpty();
}

void ApiClient::setRetryWaitsForTesting (int beforeSecondMs, int beforeThirdMs)
{
    waitBeforeSecondMs = beforeSecondMs;
    waitBeforeThirdMs = beforeThirdMs;
}

ApiResponse ApiClient::get (const juce::String& path, bool authorised)
{
    return request ("GET", path, {}, authorised, timeoutMs);
}

ApiResponse ApiClient::post (const juce::String& path, const juce::var& body, bool authorised)
{
    return request ("POST", path, body, authorised, timeoutMs);
}

ApiResponse ApiClient::send (const juce::String& method, const juce::String& path, const juce::var& body,
                             bool authorised, int timeout)
{
    // The bearer is read anew on each send, so the resend after a refresh carries the new access
    // token.
    const auto bearer = authorised ? tokens().accessToken : juce::String();
    juce::String headers;
    headers << "Accept: application/json\r\n"
            << "X-Qelo-Client: " << userAgent() << "\r\n"
            << "X-Qelo-Client-Id: " << settings.clientId() << "\r\n";

    if (bearer.isNotEmpty())
        headers << "Authorization: Bearer " << bearer << "\r\n";

    // The address goes out exactly as built: escaped path and query are not re-encoded.
    WebTransfer::Request exchange;
    exchange.address = buildUrl (path);
    exchange.method = method;
    exchange.timeoutMs = timeout;
    exchange.wholeExchange = true;
    exchange.cancel = CancelScope::current();

    // A GET never carries a body, even when one is passed; other methods send a non-void body as
    // one-line JSON.
    if (method != "GET" && !body.isVoid())
    {
        headers << "Content-Type: application/json\r\n";
        exchange.body = juce::JSON::toString (body, true, 15);
        exchange.hasBody = true;
    }

    exchange.headers = headers;
    WebTransfer transfer (exchange);
    ApiResponse answer;

    auto failed = [&] (const juce::String& why)
    {
        // Resetting the answer keeps a half-read status or body from leaking out; the
        // network-error flag is what lets request retry a GET.
        answer = {};
        answer.networkError = true;
        log.write (Log::Level::Warning, "api", method + " " + Log::fromServer (path) + " -> " + why);
        return answer;
    };

    if (!transfer.open())
        return failed (transfer.cancelled()  ? "cancelled"
                       : transfer.timedOut() ? "no response (timed out)"
                                             : "no response (network)");

    // An answer counts only when it came whole, within the time-out and the size limit.
    const auto announced = transfer.announcedLength();
    // A negative announced length is never compared, here or after reading; the read loop bounds
    // the size instead.
    if (announced > maxAnswerBytes)
        return failed ("answer too large (" + juce::String (announced) + " bytes)");

    juce::MemoryOutputStream received;
    juce::HeapBlock<char> buffer (16384);

    for (;;)
    {
        const int n = transfer.read (buffer.get(), 16384);
        if (n <= 0)
            break;
        // Checked before writing, so the buffer never passes the limit: with 16 MiB already held,
        // one more byte fails the answer.
        if (received.getDataSize() + (size_t)n > (size_t)maxAnswerBytes)
            return failed ("answer too large (over " + juce::String (maxAnswerBytes) + " bytes)");
        received.write (buffer.get(), (size_t)n);
    }

    // Reaching the end of the reads is not yet success: 800 bytes of an announced 1000 with status
    // 200, for example, fail as "200 cut short (800 bytes)".
    if (transfer.cancelled())
        return failed ("cancelled");
    if (transfer.timedOut())
        return failed (juce::String (transfer.status()) + " cut short (timed out)");
    if (transfer.streamFailed() || (announced >= 0 && (juce::int64)received.getDataSize() != announced))
        return failed (juce::String (transfer.status()) + " cut short (" + juce::String (received.getDataSize())
                       + " bytes)");

    answer.status = transfer.status();
    answer.body = juce::String::createStringFromData (received.getData(), (int)received.getDataSize());
    answer.requestId = transfer.responseHeaders().getValue ("X-Request-Id", {});

    if (!answer.parseBody())
        return failed (juce::String (answer.status) + ", answer refused (JSON nested too deeply)");

    juce::String line = method + " " + Log::fromServer (path) + " -> " + juce::String (answer.status);

    if (answer.requestId.isNotEmpty())
        line << " req " << Log::fromServer (answer.requestId);

    log.write (Log::Level::Info, "api", line);
    return answer;
}

ApiResponse ApiClient::request (const juce::String& method, const juce::String& path, const juce::var& body,
                                bool authorised, int timeout)
{
    if (authorised)
    {
        const auto held = tokens();
        // Renewal is tried first when no access token is held or it is within 30 s of expiry, and
        // only when a refresh token exists.
        const bool expiring = held.accessToken.isEmpty() || isExpiring (held.expiresAtMs);

        // On failure the request still goes out with whatever token is held.
        if (expiring && held.refreshToken.isNotEmpty())
            refreshTokens();
    }

    // Only a GET is repeated, waiting 800 then 1600 ms by default; other methods get one attempt,
    // apart from the resend after a 401 below.
    const int attempts = method == "GET" ? 3 : 1;
    ApiResponse answer;

    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        if (attempt > 0 && !waitUnlessCancelled (attempt == 1 ? waitBeforeSecondMs : waitBeforeThirdMs))
            break;

        answer = send (method, path, body, authorised, timeout);

        // A 401 on an authorised call costs one refresh and one resend within the same attempt;
        // the resend's answer is the one judged below.
        if (answer.status == 401 && authorised && refreshTokens())
            answer = send (method, path, body, authorised, timeout);

        // Any status below 500, and 501, ends the loop; a network failure or another 5xx tries
        // again. A GET answered 503, 503, 200 returns the 200 after 2.4 s of waits; three 503s
        // return the last one.
        if (!answer.networkError && (answer.status < 500 || answer.status == 501))
            break;
    }

    return answer;
}

bool ApiClient::refreshTokens()
{
    // Another worker's refresh may hold the lock for a whole exchange: a cancelled worker
    // stops waiting for it.
    while (!refreshLock.tryEnter())
    {
        if (CancelScope::isCancelled())
            return false;
        juce::Thread::sleep (5);
    }

    struct Entered
    {
        juce::CriticalSection& section;
        ~Entered() { section.exit(); }
    } const refreshing{refreshLock};
    // Read only once the lock is held, so a thread that waited behind another's refresh sends the
    // token that refresh stored, not the one it saw before.
    const auto held = tokens();

    if (held.refreshToken.isEmpty())
        return false;

    // Sent through send without a bearer, so the refresh exchange is never retried and never
    // starts another refresh.
    const auto answer =
        send ("POST", "/auth/refresh", makeJsonObject ({{"refresh_token", held.refreshToken}}), false, timeoutMs);

    if (answer.networkError || answer.status < 200 || answer.status > 299)
    {
        log.write (Log::Level::Warning, "auth", "token refresh failed: " + Log::fromServer (answer.error().code));
        return false;
    }

    TokenSet fresh;
    fresh.accessToken = jsonString (answer.json, "access_token", {});
    // With no new refresh token in the answer the held one is kept, so a server that does not
    // rotate it leaves the session able to refresh again.
    fresh.refreshToken = jsonString (answer.json, "refresh_token", held.refreshToken);
    fresh.expiresAtMs = expiryFromNow (answer.json);

    // Copied under the lock and called after its release, so a slow listener never holds up the
    // token accessors on other threads.
    std::function<void (const TokenSet&)> listener;
    {
        const juce::ScopedLock sl (tokenLock);

        // Logged out (or in again) while the refresh was under way: its answer belongs to a
        // session that is over, and neither comes back nor reaches the credential store.
        if (refreshToken != held.refreshToken)
            return false;

        accessToken = fresh.accessToken;
        refreshToken = fresh.refreshToken;
        expiresAtMs = fresh.expiresAtMs;
        listener = onTokensRefreshed;
    }

    if (listener)
        listener (fresh);

    return true;
}

ApiResponse ApiClient::login (const juce::String& email, const juce::String& password, bool rememberMe)
{
    const auto client = makeJsonObject ({{"id", settings.clientId()},
                                         {"app", AppInfo::name},
                                         {"version", AppInfo::version},
                                         {"platform", platformName()},
                                         {"arch", archName()}});
    const auto body = makeJsonObject (
        {{"email", normalisedEmail (email)}, {"password", password}, {"remember_me", rememberMe}, {"client", client}});

    // Unauthorised and a POST, so it is sent once with no renewal; tokens are stored only on a
    // 2xx, and any missing from the answer are stored empty.
    auto answer = request ("POST", "/auth/login", body, false, timeoutMs);

    if (!answer.networkError && answer.status >= 200 && answer.status <= 299)
    {
        TokenSet signedIn;
        signedIn.accessToken = jsonString (answer.json, "access_token", {});
        signedIn.refreshToken = jsonString (answer.json, "refresh_token", {});
        signedIn.expiresAtMs = expiryFromNow (answer.json);
        setTokens (signedIn);
    }

    return answer;
}

ApiResponse ApiClient::refreshSession()
{
    ApiResponse answer;
    // No detail survives: a refused refresh token and a lost connection both read as 401 with an
    // empty body.
    answer.status = refreshTokens() ? 200 : 401;
    return answer;
}

ApiResponse ApiClient::logout()
{
    const auto held = tokens();
    const auto answer =
        request ("POST", "/auth/logout", makeJsonObject ({{"refresh_token", held.refreshToken}}), true, timeoutMs);
    clearTokens();
    return answer;
}

ApiResponse ApiClient::me()
{
    return get ("/auth/me", true);
}

ApiResponse ApiClient::requestPasswordReset (const juce::String& email)
{
    return request ("POST", "/auth/password-reset", makeJsonObject ({{"email", normalisedEmail (email)}}), false,
                    timeoutMs);
}

ApiResponse ApiClient::accountProducts()
{
    return get ("/account/products", true);
}

ApiResponse ApiClient::product (const juce::String& productId)
{
    return get ("/products/" + escapePathSegment (productId), true);
}

ApiResponse ApiClient::productLatest (const juce::String& productId, const juce::String& platform,
                                      const juce::String& arch)
{
    return get ("/products/" + escapePathSegment (productId) + "/latest?platform=" + platform + "&arch=" + arch, true);
}

ApiResponse ApiClient::requestDownload (const juce::String& productId, const juce::String& licenseId,
                                        const juce::String& platform, const juce::String& arch,
                                        const juce::String& version)
{
    auto body =
        makeJsonObject ({{"product_id", productId}, {"license_id", licenseId}, {"platform", platform}, {"arch", arch}});

    // An empty version leaves the member out of the body rather than sending it empty.
    if (version.isNotEmpty())
        body.getDynamicObject()->setProperty ("version", version);

    return post ("/downloads/request", body, true);
}

ApiResponse ApiClient::selfUpdateLatest (const juce::String& platform, const juce::String& arch)
{
    return get ("/license-manager/latest?platform=" + platform + "&arch=" + arch, false);
}

ApiResponse ApiClient::selfUpdateDownload (const juce::String& platform, const juce::String& arch)
{
    return post ("/license-manager/download", makeJsonObject ({{"platform", platform}, {"arch", arch}}), false);
}
} // namespace qlm
