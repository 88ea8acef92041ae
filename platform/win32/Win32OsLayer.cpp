/*
 * Implements the operating-system layer for Windows with direct Win32 calls. It covers registry
 * reads in the 64-bit view, generic credential-manager entries, the process list, token elevation,
 * elevated starts through the shell, Authenticode checks, signer thumbprints, path kinds, held
 * files and known folders. Text passed to Win32 goes through wide, and results come back as
 * framework strings, byte blocks or raw Windows status codes. Handles, credentials, certificates,
 * stores and shell buffers obtained along the way are released before the method returns. The one
 * exception is the file handle that holdFile hands to the returned Win32HeldFile.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <initguid.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <tlhelp32.h>
#include <wincred.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/win32/Win32OsLayer.h"

#include <string>

namespace qlm
{
namespace
{
// The framework converts a text to UTF-16 inside the text's own buffer, which is not safe
// while other threads use the same text (the credential names are shared constants), so
// every conversion works on a private copy.
std::wstring wide (const juce::String& text)
{
    // The returned std::wstring owns its characters, so pointers taken from it stay valid while
    // the caller keeps it.
    const juce::String copy (text);
    return copy.toWideCharPointer();
}

// Others may read the held file (the checks, the start) but neither write, delete nor rename
// it; and since the file is open without sharing deletion, no folder above it can be
// renamed either, so its final path keeps naming it.
class Win32HeldFile final : public HeldFile
{
public:
    // Takes ownership of h. Only the destructor closes it, and closing it ends the sharing
    // restrictions.
    Win32HeldFile (HANDLE h, const juce::String& finalPath) : handle (h), name (finalPath) {}
    ~Win32HeldFile() override { CloseHandle (handle); }
    juce::String path() const override { return name; }

private:
    HANDLE handle;
    juce::String name;
};

// The path of an open file with every link and junction on the way resolved, in its plain
// form ("C:\...", "\\server\share\..."); empty on failure.
juce::String finalPath (HANDLE handle)
{
    // The first call, with no buffer, returns the needed size including the terminator. The second
    // returns the length without it, so a result above size means the path changed in between and
    // is refused.
    const DWORD size = GetFinalPathNameByHandleW (handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0)
        return {};
    juce::HeapBlock<wchar_t> buffer (size + 1, true);
    const DWORD length =
        GetFinalPathNameByHandleW (handle, buffer.get(), size + 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length > size)
        return {};

    juce::String text (buffer.get(), (size_t)length);
    // Strips the long-path prefix. \\?\UNC\srv\share\f loses 8 characters and becomes
    // \\srv\share\f, and \\?\C:\f loses 4 and becomes C:\f.
    if (text.startsWith ("\\\\?\\UNC\\"))
        return "\\\\" + text.substring (8);
    if (text.startsWith ("\\\\?\\"))
        return text.substring (4);
    return text;
}
} // namespace

bool Win32OsLayer::registryKeyExists (const juce::String& keyPath)
{
    // The framework adds the separator itself; a trailing one would name an empty subkey.
    return juce::WindowsRegistry::keyExists (keyPath.trimCharactersAtEnd ("\\"), juce::WindowsRegistry::WoW64_64bit);
}

// Adds the separator when missing, because the framework reads the last component as the value
// name: key ...\X with value V becomes ...\X\V. A missing key or value gives an empty string.
juce::String Win32OsLayer::registryString (const juce::String& keyPath, const juce::String& valueName)
{
    auto key = keyPath.endsWithChar ('\\') ? keyPath : keyPath + "\\";
    return juce::WindowsRegistry::getValue (key + valueName, {}, juce::WindowsRegistry::WoW64_64bit);
}

// Writes a generic credential persisted for the local machine under target; errorCode is set only
// on failure.
bool Win32OsLayer::credentialWrite (const juce::String& target, const juce::String& userName,
                                    const juce::MemoryBlock& blob, juce::uint32& errorCode)
{
    auto targetName = wide (target), user = wide (userName);
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = targetName.data();
    credential.UserName = user.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = (DWORD)blob.getSize();
    // An empty blob is passed as nullptr with size 0. The const_cast only matches the structure's
    // field type; CredWriteW reads these bytes.
    credential.CredentialBlob = blob.isEmpty() ? nullptr : static_cast<LPBYTE> (const_cast<void*> (blob.getData()));

    if (CredWriteW (&credential, 0))
        return true;
    errorCode = (juce::uint32)GetLastError();
    return false;
}

bool Win32OsLayer::credentialRead (const juce::String& target, juce::MemoryBlock& blob)
{
    PCREDENTIALW credential = nullptr;
    // On false, blob is left untouched, whether the entry is missing or the read failed for any
    // other reason.
    if (!CredReadW (wide (target).c_str(), CRED_TYPE_GENERIC, 0, &credential) || credential == nullptr)
        return false;

    // A stored credential without bytes still counts as found: blob is emptied and true is
    // returned.
    if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize > 0)
        blob.replaceAll (credential->CredentialBlob, credential->CredentialBlobSize);
    else
        blob.reset();
    CredFree (credential);
    return true;
}

bool Win32OsLayer::credentialDelete (const juce::String& target, juce::uint32& errorCode)
{
    if (CredDeleteW (wide (target).c_str(), CRED_TYPE_GENERIC, 0))
        return true;
    errorCode = (juce::uint32)GetLastError();
    return false;
}

// Appends each running process's executable file name, without its folder, to names without
// clearing it. It returns false only when no snapshot can be taken.
bool Win32OsLayer::processNames (juce::StringArray& names)
{
    const HANDLE snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;

    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof (entry);
    for (BOOL more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
        names.add (juce::String (entry.szExeFile));

    CloseHandle (snapshot);
    return true;
}

// False both when the process is not elevated and when the token cannot be opened or read.
bool Win32OsLayer::tokenIsElevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken (GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;

    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool read = GetTokenInformation (token, TokenElevation, &elevation, sizeof (elevation), &size) != 0;
    CloseHandle (token);
    return read && elevation.TokenIsElevated != 0;
}

OsLayer::ShellStart Win32OsLayer::shellRunAs (const juce::String& program, const juce::String& parameters, bool wait,
                                              const std::function<void()>& started)
{
    const auto file = wide (program), arguments = wide (parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof (info);
    info.fMask = wait ? (SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI) : SEE_MASK_FLAG_NO_UI;
    info.hwnd = nullptr;
    // The runas verb asks the shell to start the program elevated. The process handle is requested
    // only when wait is set.
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = arguments.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;

    ShellStart start;
    if (!ShellExecuteExW (&info))
    {
        // errorCode carries GetLastError, and started stays false.
        start.errorCode = (juce::uint32)GetLastError();
        return start;
    }

    start.started = true;
    // Without a process handle, the result reports started but no process, and nothing is waited
    // for.
    if (wait && info.hProcess != nullptr)
    {
        start.hasProcess = true;
        if (started)
            started();
        // Waits without limit on the calling thread; exitCode keeps ShellStart's default if it
        // cannot be read.
        WaitForSingleObject (info.hProcess, INFINITE);
        DWORD exitCode = 0;
        if (GetExitCodeProcess (info.hProcess, &exitCode))
            start.exitCode = (int)exitCode;
        CloseHandle (info.hProcess);
    }
    return start;
}

// Checks the file's embedded signature without UI or revocation checks and returns
// WinVerifyTrust's code unchanged: 0 when it verifies, nonzero otherwise.
juce::uint32 Win32OsLayer::verifyTrust (const juce::String& path)
{
    const auto file = wide (path);
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof (fileInfo);
    fileInfo.pcwszFilePath = file.c_str();
    fileInfo.hFile = nullptr;
    fileInfo.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof (data);
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    // URLs may be taken only from the local cache, so verification needs no network access.
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG code = WinVerifyTrust (static_cast<HWND> (INVALID_HANDLE_VALUE), &action, &data);

    // The close action frees the state the verify call kept; its own result is ignored.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust (static_cast<HWND> (INVALID_HANDLE_VALUE), &action, &data);
    return (juce::uint32)code;
}

// Returns the SHA-1 thumbprint of the first signer's certificate as 40 uppercase hex digits with
// no separators. It is empty when the file has no embedded signature or any step fails.
juce::String Win32OsLayer::signerThumbprint (const juce::String& path)
{
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;

    if (!CryptQueryObject (CERT_QUERY_OBJECT_FILE, wide (path).c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                           CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &message,
                           nullptr))
        return {};

    juce::String thumbprint;
    DWORD size = 0;
    // Two calls: the first asks for the size, the second fills a buffer of that size with the
    // signer record.
    if (CryptMsgGetParam (message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0)
    {
        juce::HeapBlock<BYTE> buffer (size);
        if (CryptMsgGetParam (message, CMSG_SIGNER_INFO_PARAM, 0, buffer.get(), &size))
        {
            const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*> (buffer.get());
            // The signer's certificate is looked up in the signature's own store by issuer and
            // serial number.
            CERT_INFO wanted{};
            wanted.Issuer = signer->Issuer;
            wanted.SerialNumber = signer->SerialNumber;

            if (auto certificate =
                    CertFindCertificateInStore (store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr))
            {
                BYTE hash[20];
                DWORD hashSize = sizeof (hash);
                if (CertGetCertificateContextProperty (certificate, CERT_SHA1_HASH_PROP_ID, hash, &hashSize) &&
                    hashSize == sizeof (hash))
                    thumbprint = juce::String::toHexString (hash, (int)hashSize, 0).toUpperCase();
                CertFreeCertificateContext (certificate);
            }
        }
    }

    // Reached only after CryptQueryObject succeeded, so both the message and the store are open
    // here.
    CryptMsgClose (message);
    CertCloseStore (store, 0);
    return thumbprint;
}

// Returns none when the attributes cannot be read, and file for anything without the directory
// attribute.
OsLayer::PathKind Win32OsLayer::pathKind (const juce::String& path)
{
    const DWORD attributes = GetFileAttributesW (wide (path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::none;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::folder : PathKind::file;
}

std::unique_ptr<HeldFile> Win32OsLayer::holdFile (const juce::String& path)
{
    // The name itself when it is a link, which is refused below: a link could be pointed
    // elsewhere while its target is held.
    const HANDLE handle = CreateFileW (wide (path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;

    BY_HANDLE_FILE_INFORMATION info{};
    // Directories and reparse points such as links and junctions are refused, and so is a file
    // whose final path cannot be read. Each refusal closes the handle and returns nullptr.
    const bool plainFile = GetFileInformationByHandle (handle, &info) &&
                           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const auto name = plainFile ? finalPath (handle) : juce::String();
    if (name.isEmpty())
    {
        CloseHandle (handle);
        return nullptr;
    }
    // Ownership of the handle passes to the held file, which closes it on destruction.
    return std::make_unique<Win32HeldFile> (handle, name);
}

// Returns the paths of thirteen known folders in the listed order. KF_FLAG_DONT_VERIFY yields a
// path even for a folder that does not exist, and a folder that cannot be resolved is left out.
juce::StringArray Win32OsLayer::userShellFolders()
{
    juce::StringArray folders;
    for (const auto* id : {&FOLDERID_Profile, &FOLDERID_Documents, &FOLDERID_Desktop, &FOLDERID_Downloads,
                           &FOLDERID_Music, &FOLDERID_Pictures, &FOLDERID_Videos, &FOLDERID_RoamingAppData,
                           &FOLDERID_LocalAppData, &FOLDERID_UserProfiles, &FOLDERID_Public, &FOLDERID_Windows,
                           &FOLDERID_System})
    {
        PWSTR path = nullptr;
        if (SUCCEEDED (SHGetKnownFolderPath (*id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr)
            folders.add (juce::String (path));
        // Freed whether or not the call succeeded; CoTaskMemFree accepts nullptr.
        CoTaskMemFree (path);
    }
    return folders;
}

juce::String Win32OsLayer::desktopFolder()
{
    juce::String folder;
    PWSTR path = nullptr;
    // Unlike userShellFolders, no flags are passed; any failure leaves folder empty.
    if (SUCCEEDED (SHGetKnownFolderPath (FOLDERID_Desktop, 0, nullptr, &path)) && path != nullptr)
        folder = juce::String (path);
    CoTaskMemFree (path);
    return folder;
}

juce::String Win32OsLayer::environmentVariable (const juce::String& name)
{
    // Empty when the variable is not set.
    return juce::SystemStats::getEnvironmentVariable (name, {});
}

std::unique_ptr<OsLayer> OsLayer::createDefault()
{
    // In this build, every OsLayer created by default is a Win32OsLayer.
    return std::make_unique<Win32OsLayer>();
}
} // namespace qlm
