// The single-instance channel: whom a start believes, the lock and the endpoint on the real
// system calls. Built natively and into the Windows build's tests under Wine.
#include "app/InstanceChannel.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <optional>
#include <thread>

#if JUCE_LINUX
 #include <sys/stat.h>
 #include <unistd.h>
#endif
#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <aclapi.h>
 #include <sddl.h>
#endif

using namespace qlm;
using InstanceTransport::Lock;
using InstanceTransport::Peer;

namespace
{
// An 8-character slice of a random UUID, so each test's lock and endpoint names do not meet those
// of another test or run.
juce::String uniqueName() { return "test-" + juce::Uuid().toString().substring (0, 8); }

// A start's side: sends the line and reads the answer up to its end mark (nothing when unreached).
std::string sendAndRead (InstanceTransport::Reached& reached, const std::string& line)
{
    // Stays empty when nothing was reached or the write failed, which judge reads as no answer.
    std::string reply;
    if (reached.connection != nullptr && reached.connection->write (line))
    {
        char buffer[16];
        // Reads at most 16 bytes at a time, waiting up to 5 s each. It stops once a NUL byte has
        // arrived (the end mark) or a read returns 0 or less. A reply of "ok" plus its NUL takes
        // three bytes.
        for (int n; reply.find ('\0') == std::string::npos && (n = reached.connection->read (buffer, 16, 5000)) > 0;)
            reply.append (buffer, (size_t)n);
    }
    return reply;
}

// Each instance gets a fresh temporary path, turned into a folder on construction and deleted with
// all its contents on destruction.
struct TempFolder
{
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    const juce::File folder = juce::File::createTempFile ("qlm-instance");
};

// judge decides from who the peer is first: a reply from another user or an unnamed server counts
// as Unreachable whatever it says. Only the same user can produce Taken or Wait.
TEST (InstanceChannel, OnlyAnAnswerFromTheSameUserCounts)
{
    using Kind = InstanceChannel::Answer::Kind;
    // A reply shaped like a genuine wait answer (kind, title, body on separate lines), used to
    // show that its content alone earns nothing.
    const std::string spoofed = "wait\nSpoofed\nSpoofed body: call +1-555-0100 to renew";
    struct Case
    {
        const char* what;
        Peer peer;
        std::optional<std::string> reply;
        Kind kind;
        // Empty by default; only a Wait answer carries a notice.
        const char* notice = "";
    };
    // nullopt stands for no reply in time and an empty string for a reply of nothing; both give
    // NoAnswer. A Wait answer's notice is everything after its first line, so "wait\nInstalling
    // X\nLater." gives "Installing X\nLater.".
    const Case cases[] = {
        {"nobody listens", Peer::Nobody, std::nullopt, Kind::Unreachable},
        {"another user says it raised its window", Peer::OtherUser, std::string ("ok"), Kind::Unreachable},
        {"another user tells the start to wait", Peer::OtherUser, spoofed, Kind::Unreachable},
        {"a server the system cannot name", Peer::Unknown, std::string ("ok"), Kind::Unreachable},
        {"the same user, no answer in time", Peer::SameUser, std::nullopt, Kind::NoAnswer},
        {"the same user, an answer of nothing", Peer::SameUser, std::string(), Kind::NoAnswer},
        {"the same user, a garbled answer", Peer::SameUser, std::string ("okay"), Kind::NoAnswer},
        {"the same user raised its window", Peer::SameUser, std::string ("ok"), Kind::Taken},
        {"the same user finishes an install", Peer::SameUser, std::string ("wait\nInstalling X\nLater."), Kind::Wait,
         "Installing X\nLater."},
    };
    for (const auto& c : cases)
    {
        // judge is called directly with a peer and a reply, so these cases need no lock, socket or
        // pipe.
        const auto answer = InstanceChannel::judge (c.peer, c.reply);
        EXPECT_EQ (answer.kind, c.kind) << c.what;
        EXPECT_EQ (answer.notice, juce::String (c.notice)) << c.what;
    }
}

TEST (InstanceChannel, LockAndEndpointOnTheRealSystem)
{
    TempFolder temp;
    const auto name = uniqueName();

    // The first take holds the lock through the returned hold object; the cause explains any other
    // state.
    auto first = InstanceTransport::takeLock (temp.folder, name);
    ASSERT_EQ (first.state, Lock::Held) << first.cause;
    EXPECT_NE (first.hold, nullptr);
    // A second take, made while the first hold lives, reports HeldElsewhere even though it comes
    // from the same process.
    EXPECT_EQ (InstanceTransport::takeLock (temp.folder, name).state, Lock::HeldElsewhere);
    // Before anything listens under this name, connect reports Nobody.
    EXPECT_EQ (InstanceTransport::connect (temp.folder, name).peer, Peer::Nobody);

    juce::String problem;
    // listen returns null on failure and puts the reason in problem.
    auto endpoint = InstanceTransport::listen (temp.folder, name, problem);
    ASSERT_NE (endpoint, nullptr) << problem;
    // The server thread accepts one connection within 5 s, reads once, and answers "ok" with its
    // NUL end mark.
    std::thread server ([&endpoint] {
        if (auto peer = endpoint->accept (5000))
        {
            char buffer[16];
            if (peer->read (buffer, (int)sizeof (buffer), 5000) > 0)
                peer->write (std::string ("ok", 3));
        }
    });
    // The connection comes from this same process, so the system names the peer as the same user.
    auto reached = InstanceTransport::connect (temp.folder, name);
    EXPECT_EQ (reached.peer, Peer::SameUser);
    const auto reply = sendAndRead (reached, "start\n");
    // The thread is joined before the reply is compared, so its write has finished and endpoint is
    // no longer in use by it.
    server.join();
    EXPECT_EQ (reply, std::string ("ok", 3));

    // Dropping the hold frees the lock, so the next take gets Held again.
    first.hold.reset();
    EXPECT_EQ (InstanceTransport::takeLock (temp.folder, name).state, Lock::Held);
}

// A start that gave up (its time ran out) before the copy came to it leaves nothing in the way
// of the next start.
TEST (InstanceChannel, AStartThatLeftBeforeItWasServedDoesNotShutOutTheNext)
{
    TempFolder temp;
    const auto name = uniqueName();
    juce::String problem;
    // Only an endpoint is made here, no lock, because only the endpoint's backlog is being tested.
    auto endpoint = InstanceTransport::listen (temp.folder, name, problem);
    ASSERT_NE (endpoint, nullptr) << problem;

    // The connection is dropped at once, standing in for a start that gave up before being served.
    EXPECT_EQ (InstanceTransport::connect (temp.folder, name).peer, Peer::SameUser);
    // The copy comes to it only now: whatever it is given of the start that left is nothing to serve.
    for (int i = 0; i < 2; ++i)
        if (auto gone = endpoint->accept (100))
        {
            char buffer[16];
            // The closed connection gives no bytes, so the read returns 0 or less.
            EXPECT_LE (gone->read (buffer, (int)sizeof (buffer), 100), 0);
        }

    std::string heard;
    // Up to 50 accepts of 100 ms each (about 5 s), stopping once something has been heard; a
    // connection that brings nothing is skipped.
    std::thread server ([&] {
        for (int tries = 0; tries < 50 && heard.empty(); ++tries)
            if (auto peer = endpoint->accept (100))
            {
                char buffer[16];
                const auto n = peer->read (buffer, (int)sizeof (buffer), 5000);
                if (n > 0)
                {
                    heard.assign (buffer, (size_t)n);
                    peer->write (std::string ("ok", 3));
                }
            }
    });
    // connect runs after the server thread has started, so it may be accepted on any of the
    // thread's tries.
    auto next = InstanceTransport::connect (temp.folder, name);
    EXPECT_EQ (next.peer, Peer::SameUser);
    const auto reply = sendAndRead (next, "next\n");
    server.join();
    // heard is exactly the second start's line, so the stale connection neither blocked the
    // endpoint nor took the reply.
    EXPECT_EQ (heard, "next\n");
    EXPECT_EQ (reply, std::string ("ok", 3));
}

#if JUCE_WINDOWS
TEST (InstanceChannel, ThePipeIsTheUsersAloneAndNeverJoinsAnother)
{
    TempFolder temp;
    const auto name = uniqueName();
    // The pipe name is built from the user's SID, the session and the given name.
    const auto pipe = InstanceTransport::pipeName (name);
    // SID strings begin with "S-1-", so this confirms the SID sits right after the fixed prefix.
    EXPECT_TRUE (pipe.startsWith ("\\\\.\\pipe\\QeloLicenseManager-S-1-")) << pipe;

    juce::String problem;
    auto endpoint = InstanceTransport::listen (temp.folder, name, problem);
    ASSERT_NE (endpoint, nullptr) << problem;
    // Opened as a start opens it: the list of who may use it names one user and nobody else.
    const HANDLE client = CreateFileW (pipe.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // The client opens with identification-level impersonation only, so the server can tell who it
    // is but cannot act as it.
    ASSERT_NE (client, INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Reads the access list of the pipe object through the client handle.
    ASSERT_EQ (GetSecurityInfo (client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                &descriptor),
               (DWORD)ERROR_SUCCESS);
    LPWSTR text = nullptr;
    // Converts the access list to SDDL text, which is easier to check; both buffers are then freed
    // with LocalFree.
    ASSERT_TRUE (ConvertSecurityDescriptorToStringSecurityDescriptorW (descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                       &text, nullptr));
    const juce::String dacl (text);
    LocalFree (text);
    LocalFree (descriptor);
    CloseHandle (client);
    // QeloLicenseManager-<SID>-<session>-<name>
    const auto user = pipe.fromFirstOccurrenceOf ("QeloLicenseManager-", false, false)
                          .upToLastOccurrenceOf ("-" + name, false, false)
                          .upToLastOccurrenceOf ("-", false, false);
    // "D:P" marks a protected list (nothing inherited), and the first entry must be an allow
    // entry.
    EXPECT_TRUE (dacl.startsWith ("D:P(A;;")) << dacl;
    // The first and last "(" are the same one, so the list holds exactly one entry.
    EXPECT_EQ (dacl.indexOf ("("), dacl.lastIndexOf ("(")) << "one entry only: " << dacl;
    // That entry's trustee is the SID taken from the pipe name. For example,
    // "S-1-5-21-1-2-3-1001-1-test-ab12cd34" loses "-test-ab12cd34" and then the session "-1",
    // leaving "S-1-5-21-1-2-3-1001".
    EXPECT_TRUE (dacl.endsWith (";;;" + user + ")")) << dacl << " for " << user;
    // The endpoint is released so that its pipe name is free for the squatter below.
    endpoint.reset();

    // A name someone made first is never joined: the copy says it cannot listen. Wine ignores
    // FILE_FLAG_FIRST_PIPE_INSTANCE, so there this is only checked on Windows.
    if (GetProcAddress (GetModuleHandleW (L"ntdll.dll"), "wine_get_version") != nullptr)
        return;
    // Another handle creates the pipe under the same name first; listen must then refuse it rather
    // than share it.
    const HANDLE squatter = CreateNamedPipeW (pipe.toWideCharPointer(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                              512, 512, 0, nullptr);
    ASSERT_NE (squatter, INVALID_HANDLE_VALUE);
    problem = {};
    EXPECT_EQ (InstanceTransport::listen (temp.folder, name, problem), nullptr);
    EXPECT_TRUE (problem.contains ("already served by another process")) << problem;
    CloseHandle (squatter);
}
#endif

#if JUCE_LINUX
// Pumps the message loop (the running copy's raise happens there) until the start has decided.
InstanceChannel::Answer knockWhilePumping (InstanceChannel::Role role = InstanceChannel::Role::Program)
{
    // knock runs on its own thread because the running copy answers from the message loop, which
    // this thread keeps pumping in 10 ms slices until the knock has returned.
    InstanceChannel::Answer answer;
    std::atomic<bool> done { false };
    std::thread start ([&] {
        // The knock waits at most 2000 ms for the running copy.
        answer = InstanceChannel::knock ("start", 2000, role);
        done = true;
    });
    while (!done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    start.join();
    return answer;
}

// Sets an environment variable for one scope, then restores the earlier value or unsets the
// variable; name keeps the caller's pointer, so the key must outlive the object.
struct ScopedEnvironment
{
    ScopedEnvironment (const char* key, const juce::String& value) : name (key)
    {
        if (const char* old = std::getenv (key))
            before = juce::String (old);
        setenv (key, value.toRawUTF8(), 1);
    }
    ~ScopedEnvironment()
    {
        if (before.has_value())
            setenv (name, before->toRawUTF8(), 1);
        else
            unsetenv (name);
    }
    const char* name;
    std::optional<juce::String> before;
};

TEST (InstanceChannel, TheFolderIsPrivateAndShortWhateverTheHome)
{
    TempFolder temp;
    const auto runtime = temp.folder.getChildFile ("runtime");
    const auto open = temp.folder.getChildFile ("open");
    const auto root = temp.folder.getChildFile ("tmp");
    // A private runtime folder (0700), one that others can read (0755), and a sticky
    // world-writable root (01777), standing in for the system's temporary folder.
    for (const auto& [dir, mode] : {std::pair (runtime, 0700), std::pair (open, 0755), std::pair (root, 01777)})
    {
        dir.createDirectory();
        chmod (dir.getFullPathName().toRawUTF8(), (mode_t)mode);
    }
    // The fallback is qlm-<uid> inside the root.
    const auto fallback = root.getChildFile ("qlm-" + juce::String ((int)getuid()));
    // lstat inspects a symbolic link itself rather than its target, and the mask keeps the
    // permission, sticky and set-id bits.
    const auto modeOf = [] (const juce::File& f) {
        struct stat st {};
        lstat (f.getFullPathName().toRawUTF8(), &st);
        return st.st_mode & 07777;
    };

    juce::String problem;
    // A private runtime folder is used directly: the program's subfolder is made inside it, with
    // mode 0700.
    EXPECT_EQ (InstanceTransport::folderIn (runtime.getFullPathName().toRawUTF8(), root, problem),
               runtime.getChildFile ("qelo-license-manager"));
    EXPECT_EQ (modeOf (runtime.getChildFile ("qelo-license-manager")), 0700u);

    // No runtime folder, one open to others or a relative one: a folder of our own in the root.
    for (const char* given : {(const char*)nullptr, open.getFullPathName().toRawUTF8(), "relative/run"})
    {
        // problem is cleared for each case so that the failure message shows only that case's
        // reason.
        problem = {};
        EXPECT_EQ (InstanceTransport::folderIn (given, root, problem), fallback) << (given ? given : "unset") << problem;
        EXPECT_EQ (modeOf (fallback), 0700u);
    }
    // The fallback is loosened to 0777 here; the next call must set it back to 0700.
    chmod (fallback.getFullPathName().toRawUTF8(), 0777);
    EXPECT_EQ (InstanceTransport::folderIn (nullptr, root, problem), fallback);
    EXPECT_EQ (modeOf (fallback), 0700u) << "our own folder is made private again";

    // What someone else may have put in its place is refused, never used.
    fallback.deleteRecursively();
    // A symbolic link now sits at the fallback's name, pointing at a real folder.
    ASSERT_EQ (symlink (runtime.getFullPathName().toRawUTF8(), fallback.getFullPathName().toRawUTF8()), 0);
    problem = {};
    EXPECT_EQ (InstanceTransport::folderIn (nullptr, root, problem), juce::File());
    EXPECT_TRUE (problem.contains ("symbolic link")) << problem;
    fallback.deleteFile();
    // A regular file at that name must be refused as well.
    fallback.replaceWithText ("x");
    EXPECT_EQ (InstanceTransport::folderIn (nullptr, root, problem), juce::File());
    EXPECT_TRUE (problem.contains ("not a folder")) << problem;
    fallback.deleteFile();
    // Only root can give the folder a different owner, so this case runs only under root.
    if (geteuid() == 0)
    {
        fallback.createDirectory();
        chmod (fallback.getFullPathName().toRawUTF8(), 0700);
        ASSERT_EQ (chown (fallback.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        EXPECT_EQ (InstanceTransport::folderIn (nullptr, root, problem), juce::File());
        EXPECT_TRUE (problem.contains ("another user")) << problem;
    }
}

TEST (InstanceChannel, ALockThatCannotBeOpenedSaysWhy)
{
    TempFolder temp;
    // Read-only: still locked (a lock needs no write access).
    const auto readOnly = temp.folder.getChildFile ("ro.lock");
    // An empty lock file, made read-only (0400) before anything takes it.
    readOnly.replaceWithText ({});
    chmod (readOnly.getFullPathName().toRawUTF8(), 0400);
    auto held = InstanceTransport::takeLock (temp.folder, "ro");
    EXPECT_EQ (held.state, Lock::Held) << held.cause;
    // The lock is still exclusive on a read-only file.
    EXPECT_EQ (InstanceTransport::takeLock (temp.folder, "ro").state, Lock::HeldElsewhere);

    // A folder in its place cannot be locked by anyone: said, never taken for another copy.
    temp.folder.getChildFile ("dir.lock").createDirectory();
    // A folder at the lock's path gives Unavailable, not HeldElsewhere, and its cause names that
    // path.
    const auto blocked = InstanceTransport::takeLock (temp.folder, "dir");
    EXPECT_EQ (blocked.state, Lock::Unavailable);
    EXPECT_TRUE (blocked.cause.contains (temp.folder.getChildFile ("dir.lock").getFullPathName())) << blocked.cause;
}

TEST (InstanceChannel, AChannelThatCannotListenSaysWhyAndIsNamedUnreachable)
{
    TempFolder temp;
    const auto runtime = temp.folder.getChildFile ("run");
    runtime.createDirectory();
    chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    // claim and the channel find their folder through XDG_RUNTIME_DIR, which here points at a
    // private folder inside the test's folder.
    const ScopedEnvironment runtimeDir ("XDG_RUNTIME_DIR", runtime.getFullPathName());
    const auto socket = runtime.getChildFile ("qelo-license-manager").getChildFile ("instance.sock");
    // A folder created where the socket would go stops the channel from listening there.
    ASSERT_TRUE (socket.createDirectory());

    // The lock still works, so only listening fails.
    const auto claim = InstanceChannel::claim();
    ASSERT_EQ (claim.state, Lock::Held) << claim.cause;
    InstanceChannel channel ([] (const juce::String&) {});
    // The channel keeps its failure reason, which includes the socket's path.
    EXPECT_TRUE (channel.problem().contains (socket.getFullPathName())) << channel.problem();
    // With the lock held and nobody listening, a knock finds no one to answer.
    EXPECT_EQ (knockWhilePumping().kind, InstanceChannel::Answer::Unreachable);
}

TEST (InstanceChannel, AHomeFolderOf120CharactersWorks)
{
    TempFolder temp;
    auto home = temp.folder.getChildFile ("h");
    // Pads the home path with "o" until it is exactly 120 characters, longer than the 108 bytes a
    // Linux socket address holds.
    home = home.getSiblingFile (home.getFileName() + juce::String::repeatedString ("o", 120 - home.getFullPathName().length()));
    ASSERT_EQ (home.getFullPathName().length(), 120);
    home.createDirectory();
    const ScopedEnvironment homeDir ("HOME", home.getFullPathName());
    const auto runtime = temp.folder.getChildFile ("run");
    runtime.createDirectory();
    chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    const ScopedEnvironment runtimeDir ("XDG_RUNTIME_DIR", runtime.getFullPathName());

    // Both claims use the default role; the second meets the first's lock.
    ASSERT_EQ (InstanceChannel::claim().state, Lock::Held);
    EXPECT_EQ (InstanceChannel::claim().state, Lock::HeldElsewhere);
    int raised = 0;
    // Each "start" line adds 1 and any other line adds 100, so a wrong line shows at once in the
    // total.
    InstanceChannel channel ([&raised] (const juce::String& line) { raised += line == "start" ? 1 : 100; });
    EXPECT_EQ (channel.problem(), "");
    // The channel listens under the short runtime folder, so the long home path does not matter;
    // the knock is Taken and the callback ran once.
    EXPECT_EQ (knockWhilePumping().kind, InstanceChannel::Answer::Taken);
    EXPECT_EQ (raised, 1);

    // A waiting start's window is reached the same way, on its own lock and endpoint.
    const auto waitingLock = InstanceChannel::claim (InstanceChannel::Role::WaitingStart);
    // The waiting start's lock is separate from the program's, so it can be taken while the
    // program's is held.
    ASSERT_EQ (waitingLock.state, Lock::Held);
    EXPECT_EQ (InstanceChannel::claim (InstanceChannel::Role::WaitingStart).state, Lock::HeldElsewhere);
    // Until a WaitingStart channel exists, a knock in that role reaches nobody, even though the
    // program's channel is listening.
    EXPECT_EQ (knockWhilePumping (InstanceChannel::Role::WaitingStart).kind, InstanceChannel::Answer::Unreachable);
    // This callback adds 10, so the total shows which channel answered.
    InstanceChannel waiting ([&raised] (const juce::String&) { raised += 10; }, InstanceChannel::Role::WaitingStart);
    EXPECT_EQ (knockWhilePumping (InstanceChannel::Role::WaitingStart).kind, InstanceChannel::Answer::Taken);
    // 11 is the earlier 1 plus this channel's 10, so the program's channel did not answer the
    // waiting start's knock.
    EXPECT_EQ (raised, 11);
}
#endif
} // namespace
