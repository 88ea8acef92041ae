// Defects of the framework's Linux (curl) web stream, mended where it calls curl: its calls to
// curl_multi_fdset, curl_multi_timeout and curl_easy_setopt are routed here by the linker (--wrap).
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

extern "C" CURLMcode __real_curl_multi_fdset (CURLM*, fd_set*, fd_set*, fd_set*, int*);
extern "C" CURLcode __real_curl_easy_setopt (CURL*, CURLoption, ...);
extern "C" CURLMcode __real_curl_multi_timeout (CURLM*, long*);

// The stream waits on its sockets for as long as curl allows, up to a second when curl names no
// time. A stream cancelled from another thread meanwhile (its sockets closed, their numbers
// perhaps taken again) is only seen after that wait, so the wait is kept short.
extern "C" CURLMcode __wrap_curl_multi_timeout (CURLM* multi, long* milliseconds)
{
    constexpr long longestWaitMs = 100;
    const auto result = __real_curl_multi_timeout (multi, milliseconds);

    if (result == CURLM_OK && (*milliseconds < 0 || *milliseconds > longestWaitMs))
        *milliseconds = longestWaitMs;

    return result;
}

// The stream waits 100 ms whenever curl reports no socket to wait on, and curl has none before
// its first transfer step: every request paid that wait. A step is taken first instead, so the
// stream waits on the real socket.
extern "C" CURLMcode __wrap_curl_multi_fdset (CURLM* multi, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
                                              int* maxFd)
{
    auto result = __real_curl_multi_fdset (multi, readSet, writeSet, errorSet, maxFd);

    if (result == CURLM_OK && *maxFd == -1)
    {
        int running = 0;

        while (curl_multi_perform (multi, &running) == CURLM_CALL_MULTI_PERFORM)
        {
        }

        if (running > 0)
            result = __real_curl_multi_fdset (multi, readSet, writeSet, errorSet, maxFd);
    }

    return result;
}

namespace
{
using HeaderFunction = size_t (*) (char*, size_t, size_t, void*);
std::atomic<HeaderFunction> streamHeaderFunction{nullptr};

// The stream drops the status line it is given and then skips the first line it kept as if it
// were the status line, losing the answer's first header. A placeholder line after each status
// line is what it skips instead.
size_t headerLine (char* data, size_t size, size_t count, void* stream)
{
    const auto forward = streamHeaderFunction.load();
    const auto taken = forward (data, size, count, stream);
    const auto length = size * count;

    if (taken == length && length > 5 && std::memcmp (data, "HTTP/", 5) == 0 && std::memchr (data, ':', length) == nullptr)
    {
        char placeholder[] = "X-Status-Line: skipped\r\n";
        forward (placeholder, 1, sizeof (placeholder) - 1, stream);
    }

    return taken;
}
} // namespace

extern "C" CURLcode __wrap_curl_easy_setopt (CURL* handle, CURLoption option, ...)
{
    va_list args;
    va_start (args, option);
    CURLcode result;

    // The argument's type follows from the option's number range.
    if (option < CURLOPTTYPE_OBJECTPOINT)
    {
        result = __real_curl_easy_setopt (handle, option, va_arg (args, long));
    }
    else if (option == CURLOPT_HEADERFUNCTION)
    {
        streamHeaderFunction = va_arg (args, HeaderFunction);
        result = __real_curl_easy_setopt (handle, option, headerLine);
    }
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
    {
        result = __real_curl_easy_setopt (handle, option, va_arg (args, curl_off_t));
    }
    else
    {
        result = __real_curl_easy_setopt (handle, option, va_arg (args, void*));
    }

    va_end (args);
    return result;
}
