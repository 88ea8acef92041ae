/* A small silent installer for one demo product, built as a Windows program.
   Run with any arguments it installs: an uninstall key named after the installer id
   with "_is1", the product's marker files, and a copy of itself as the uninstaller.
   Run as "unins000.exe" or with /UNINSTALL it removes all of that again.
   The product, version and exit code are fixed when it is built; the manager's own demo
   installer (DEMO_PLUGIN 0) leaves out the plug-in marker. It is built as a window program
   that opens no window, so neither it nor what it starts ever shows a console. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wchar.h>

#ifndef DEMO_ID
#define DEMO_ID L"QeloDemo"
#endif
#ifndef DEMO_NAME
#define DEMO_NAME L"QELO Demo"
#endif
#ifndef DEMO_VERSION
#define DEMO_VERSION L"1.0.0"
#endif
#ifndef DEMO_EXIT
#define DEMO_EXIT 0
#endif
#ifndef DEMO_PLUGIN
#define DEMO_PLUGIN 1
#endif

#define UNINSTALL_KEY L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" DEMO_ID L"_is1"

static void expand (const wchar_t* in, wchar_t* out, DWORD size)
{
    if (ExpandEnvironmentStringsW (in, out, size) == 0 || out[0] == L'%')
        lstrcpynW (out, in, (int) size);
}

static void paths (wchar_t* installDir, wchar_t* pluginFile, wchar_t* vst3Dir)
{
    wchar_t base[MAX_PATH];
    expand (L"%ProgramFiles%", base, MAX_PATH);
    if (base[0] == L'%' || base[0] == 0)
        lstrcpyW (base, L"C:\\Program Files");
    wsprintfW (installDir, L"%s\\Qelo Audio\\%s", base, DEMO_ID);
    wsprintfW (vst3Dir, L"%s\\Common Files\\VST3", base);
    wsprintfW (pluginFile, L"%s\\%s.vst3", vst3Dir, DEMO_ID);
}

static int writeFile (const wchar_t* path, const char* text)
{
    HANDLE h = CreateFileW (path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    BOOL ok = WriteFile (h, text, (DWORD) lstrlenA (text), &written, NULL);
    CloseHandle (h);
    return ok ? 1 : 0;
}

static int setString (HKEY key, const wchar_t* name, const wchar_t* value)
{
    return RegSetValueExW (key, name, 0, REG_SZ, (const BYTE*) value,
                           (DWORD) ((lstrlenW (value) + 1) * sizeof (wchar_t)))
           == ERROR_SUCCESS;
}

static int install (void)
{
    wchar_t installDir[MAX_PATH], pluginFile[MAX_PATH], vst3Dir[MAX_PATH];
    paths (installDir, pluginFile, vst3Dir);

    wchar_t parent[MAX_PATH];
    lstrcpyW (parent, installDir);
    *wcsrchr (parent, L'\\') = 0;
    CreateDirectoryW (parent, NULL);
    CreateDirectoryW (installDir, NULL);
    CreateDirectoryW (vst3Dir, NULL);

    wchar_t self[MAX_PATH], uninstaller[MAX_PATH], dataFile[MAX_PATH];
    GetModuleFileNameW (NULL, self, MAX_PATH);
    wsprintfW (uninstaller, L"%s\\unins000.exe", installDir);
    wsprintfW (dataFile, L"%s\\%s.dat", installDir, DEMO_ID);
    if (! CopyFileW (self, uninstaller, FALSE))
        return 10;
    if ((DEMO_PLUGIN && ! writeFile (pluginFile, "demo plug-in\r\n")) || ! writeFile (dataFile, "demo data\r\n"))
        return 11;

    HKEY key;
    if (RegCreateKeyExW (HKEY_LOCAL_MACHINE, UNINSTALL_KEY, 0, NULL, 0, KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, NULL)
        != ERROR_SUCCESS)
        return 12;

    wchar_t quiet[2 * MAX_PATH], plain[2 * MAX_PATH];
    wsprintfW (quiet, L"\"%s\" /UNINSTALL /VERYSILENT /SUPPRESSMSGBOXES /NORESTART", uninstaller);
    wsprintfW (plain, L"\"%s\" /UNINSTALL", uninstaller);
    int ok = setString (key, L"DisplayName", DEMO_NAME) && setString (key, L"DisplayVersion", DEMO_VERSION)
             && setString (key, L"Publisher", L"Qelo Audio") && setString (key, L"InstallLocation", installDir)
             && setString (key, L"QuietUninstallString", quiet) && setString (key, L"UninstallString", plain);
    RegCloseKey (key);
    return ok ? 0 : 13;
}

static int uninstall (void)
{
    wchar_t installDir[MAX_PATH], pluginFile[MAX_PATH], vst3Dir[MAX_PATH];
    paths (installDir, pluginFile, vst3Dir);

    wchar_t dataFile[MAX_PATH], self[MAX_PATH];
    wsprintfW (dataFile, L"%s\\%s.dat", installDir, DEMO_ID);
    GetModuleFileNameW (NULL, self, MAX_PATH);

    if (DEMO_PLUGIN)
        DeleteFileW (pluginFile);
    DeleteFileW (dataFile);
    LONG rc = RegDeleteKeyExW (HKEY_LOCAL_MACHINE, UNINSTALL_KEY, KEY_WOW64_64KEY, 0);

    // A running program cannot delete its own file: a command interpreter removes the
    // uninstaller and its folder once this process has ended. It gets a console without a
    // window, which its ping inherits; with DETACHED_PROCESS it would have none, and Windows
    // would give the ping a console window of its own (CREATE_NO_WINDOW is ignored then).
    if (! DeleteFileW (self))
    {
        wchar_t cmd[4 * MAX_PATH], comspec[MAX_PATH];
        expand (L"%ComSpec%", comspec, MAX_PATH);
        wsprintfW (cmd, L"\"%s\" /c ping -n 2 127.0.0.1 >nul & del /f /q \"%s\" & rd \"%s\"", comspec, self, installDir);
        STARTUPINFOW si;
        PROCESS_INFORMATION pi;
        ZeroMemory (&si, sizeof si);
        si.cb = sizeof si;
        if (CreateProcessW (NULL, cmd, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi))
        {
            CloseHandle (pi.hThread);
            CloseHandle (pi.hProcess);
        }
        else
            MoveFileExW (self, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    else
        RemoveDirectoryW (installDir);
    return (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) ? 0 : 20;
}

/* Tests stand for a long install with QLM_DEMO_HOLD_FILE naming a file: while it exists the
   installer waits, after marking that it has started with the same name plus ".running". */
static void holdWhileAsked (void)
{
    wchar_t hold[MAX_PATH], running[MAX_PATH + 16];
    DWORD n = GetEnvironmentVariableW (L"QLM_DEMO_HOLD_FILE", hold, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return;
    wsprintfW (running, L"%s.running", hold);
    writeFile (running, "running\r\n");
    while (GetFileAttributesW (hold) != INVALID_FILE_ATTRIBUTES)
        Sleep (50);
}

int wmain (int argc, wchar_t** argv)
{
    int uninstalling = 0;
    for (int i = 1; i < argc; ++i)
        if (lstrcmpiW (argv[i], L"/UNINSTALL") == 0)
            uninstalling = 1;

    wchar_t self[MAX_PATH];
    GetModuleFileNameW (NULL, self, MAX_PATH);
    const wchar_t* base = wcsrchr (self, L'\\');
    if (base != NULL && lstrcmpiW (base + 1, L"unins000.exe") == 0)
        uninstalling = 1;

    if (uninstalling)
        return uninstall();
    if (DEMO_EXIT != 0)
        return DEMO_EXIT;
    holdWhileAsked();
    return install();
}
