/* A small Windows program the simulated host's tests run under Wine.
   "exit N" ends with exit code N, "sleep MS" waits that long, "args FILE" writes its
   arguments to FILE, one a line, as UTF-8. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdlib.h>

int wmain (int argc, wchar_t** argv)
{
    if (argc >= 3 && lstrcmpW (argv[1], L"exit") == 0)
        return _wtoi (argv[2]);
    if (argc >= 3 && lstrcmpW (argv[1], L"sleep") == 0)
    {
        Sleep ((DWORD) _wtoi (argv[2]));
        return 0;
    }
    if (argc >= 3 && lstrcmpW (argv[1], L"args") == 0)
    {
        HANDLE h = CreateFileW (argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE)
            return 2;
        for (int i = 3; i < argc; ++i)
        {
            char line[4096];
            int n = WideCharToMultiByte (CP_UTF8, 0, argv[i], -1, line, sizeof line - 1, NULL, NULL);
            DWORD written;
            if (n > 0)
            {
                line[n - 1] = '\n';
                WriteFile (h, line, (DWORD) n, &written, NULL);
            }
        }
        CloseHandle (h);
        return 0;
    }
    return 1;
}
