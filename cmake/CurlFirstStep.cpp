// The framework's Linux web stream waits 100 ms whenever curl reports no socket to wait on,
// and curl has none before its first transfer step: every request paid that wait. The
// framework's reference to curl_multi_fdset is routed here (linker --wrap) so that a step is
// taken first and the stream waits on the real socket instead.
#include <curl/curl.h>

extern "C" CURLMcode __real_curl_multi_fdset (CURLM*, fd_set*, fd_set*, fd_set*, int*);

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
