/* Runs a command line in the Wine prefix and writes the program's whole exit code to a file:
   the status Wine hands to the host keeps only its low 8 bits, so a code such as 256 would
   look like success. Built with MinGW-w64.
   Usage: qlm-exitcode.exe RESULT-FILE PROGRAM [ARGUMENTS...]
   RESULT-FILE receives "exit N", or "start-error N" when the program could not be started. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdio.h>

/* Past one argument of the command line, by the rules it was quoted with. */
static const wchar_t* skipArgument (const wchar_t* p)
{
    int quoted = 0;
    while (*p == L' ' || *p == L'\t')
        ++p;
    while (*p != 0 && (quoted || (*p != L' ' && *p != L'\t')))
    {
        if (*p == L'\\')
        {
            int n = 0;
            while (p[n] == L'\\')
                ++n;
            p += (p[n] == L'"' && n % 2 == 1) ? n + 1 : n; /* \" is a literal quote */
            continue;
        }
        if (*p == L'"')
        {
            if (quoted && p[1] == L'"')
            {
                p += 2;
                continue;
            }
            quoted = ! quoted;
        }
        ++p;
    }
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

static int report (const wchar_t* file, const char* what, unsigned long code)
{
    HANDLE h = CreateFileW (file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 2;
    char text[64];
    int n = snprintf (text, sizeof text, "%s %lu\n", what, code);
    DWORD written = 0;
    BOOL ok = WriteFile (h, text, (DWORD) n, &written, NULL);
    CloseHandle (h);
    return ok ? 0 : 2;
}

int wmain (int argc, wchar_t** argv)
{
    if (argc < 3)
        return 1;
    const wchar_t* rest = skipArgument (skipArgument (GetCommandLineW()));
    size_t length = wcslen (rest) + 1;
    wchar_t* commandLine = (wchar_t*) HeapAlloc (GetProcessHeap(), 0, length * sizeof (wchar_t));
    if (commandLine == NULL)
        return 1;
    memcpy (commandLine, rest, length * sizeof (wchar_t));

    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    ZeroMemory (&si, sizeof si);
    si.cb = sizeof si;
    if (! CreateProcessW (NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return report (argv[1], "start-error", GetLastError());
    CloseHandle (pi.hThread);
    WaitForSingleObject (pi.hProcess, INFINITE);
    DWORD code = 0;
    if (! GetExitCodeProcess (pi.hProcess, &code))
        return 1;
    CloseHandle (pi.hProcess);
    return report (argv[1], "exit", code);
}
