#include "app/LicenseManagerApplication.h"

#include "core/AppInfo.h"
#include "ui/MainComponent.h"
#include "ui/Theme.h"

#include <cstdio>

#if JUCE_LINUX
 #include <dlfcn.h>
#endif
#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
#endif

namespace qlm
{
namespace
{
constexpr const char* raiseOnlyOption = "--raise-only";
// --raise-only's answers besides 0 (a copy raised its window).
constexpr int notRaised = 2;   // no copy with an open window runs
constexpr int unreachable = 3; // a copy holds the lock but cannot be reached
constexpr int noAnswer = 4;    // a copy was reached but has not answered

// One line on the standard error for whoever started this process (scripts read it).
void tell (const juce::String& line)
{
    std::fputs ((line + "\n").toRawUTF8(), stderr);
}

constexpr const char* raisedByTheRunningCopy = "QELO License Manager runs already: its window was brought to the front.";
} // namespace

LicenseManagerApplication::LicenseManagerApplication()
{
#if JUCE_WINDOWS
    // A second start hands over to the running copy and ends; Windows lets the running copy take
    // the foreground only when the started one, which the user just brought up, allows it.
    AllowSetForegroundWindow (ASFW_ANY);
#endif
}

LicenseManagerApplication::~LicenseManagerApplication()
{
    waiting.reset();
#if JUCE_LINUX
    xEventPump.reset();
#endif
    repaintPump.reset();
    instanceChannel.reset();
    mainWindow.reset();
    context.reset();
}

const juce::String LicenseManagerApplication::getApplicationName() { return "QELO License Manager"; }
const juce::String LicenseManagerApplication::getApplicationVersion() { return AppInfo::version; }
// Where the instance channel keeps the copy single, the framework's mechanism is not used: on
// Linux its lock is machine-wide, and its hand-over needs the message loop, which has ended
// while a closed copy waits for its work.
bool LicenseManagerApplication::moreThanOneInstanceAllowed() { return InstanceChannel::needed(); }

void LicenseManagerApplication::initialise (const juce::String& line)
{
#if JUCE_LINUX
    // The framework loads Xlib and Xcursor at run time and unloads them as it quits; what they
    // keep for the whole process (the locale database, cursor themes) then looks lost to the
    // leak checker. They stay loaded to the end, as a linked library would.
    for (const auto* library : {"libX11.so.6", "libXcursor.so.1"})
        dlopen (library, RTLD_LAZY | RTLD_NODELETE);
#endif
    commandLine = line;
    // Only raises the window of a running copy (exit code 0) and starts nothing; otherwise says
    // why not in its exit code (see above). For scripts that must not start a copy of their own.
    const bool raiseOnly = juce::StringArray::fromTokens (line, true).contains (raiseOnlyOption);
    if (raiseOnly)
        setApplicationReturnValue (notRaised);

    if (!InstanceChannel::needed())
        return raiseOnly ? quit() : startProgram ({});

    // Decided within about half a second, so that whatever happens the user sees something
    // within a second: a running copy answers at once, and one still starting up listens right
    // after it has taken the lock.
    const auto deadline = juce::Time::getMillisecondCounter() + 600;
    InstanceChannel::Claim claim;
    InstanceChannel::Answer answer;
    for (;;)
    {
        claim = InstanceChannel::claim();
        if (claim.state == InstanceTransport::Lock::Held)
            return raiseOnly ? quit() : startProgram ({});

        const auto now = juce::Time::getMillisecondCounter();
        answer = InstanceChannel::knock (commandLine, juce::jlimit (50, 300, (int)(deadline - now)));
        if (answer.kind == InstanceChannel::Answer::Taken)
        {
            tell (raisedByTheRunningCopy);
            setApplicationReturnValue (0);
            return quit();
        }
        if (raiseOnly && answer.kind == InstanceChannel::Answer::Wait)
            return quit();
        if (answer.kind == InstanceChannel::Answer::Wait)
            return waitForRunningCopy (answer.notice);
        if (juce::Time::getMillisecondCounter() >= deadline)
            break;
        juce::Thread::sleep (100);
    }

    // The lock cannot be taken at all and no copy can be reached: nothing else runs.
    const bool nothingRuns = claim.state == InstanceTransport::Lock::Unavailable && answer.kind == InstanceChannel::Answer::Unreachable;
    if (raiseOnly)
    {
        if (!nothingRuns)
        {
            const bool reached = answer.kind == InstanceChannel::Answer::NoAnswer;
            setApplicationReturnValue (reached ? noAnswer : unreachable);
            tell (reached ? "Another copy of the License Manager is running but has not answered yet."
                          : "Another copy of the License Manager is running but cannot be reached.");
        }
        return quit();
    }
    if (nothingRuns)
        return startProgram (claim.cause);
    waitForRunningCopy (answer.kind == InstanceChannel::Answer::NoAnswer ? WaitingStart::noAnswerNotice()
                                                                          : WaitingStart::unreachableNotice());
}

void LicenseManagerApplication::waitForRunningCopy (const juce::String& notice)
{
    // One waiting window at a time: a start made while another waits brings that one forward.
    auto waitingLock = InstanceChannel::claim (InstanceChannel::Role::WaitingStart);
    for (const auto deadline = juce::Time::getMillisecondCounter() + 500;
         waitingLock.state == InstanceTransport::Lock::HeldElsewhere && juce::Time::getMillisecondCounter() < deadline;)
    {
        const auto answer = InstanceChannel::knock (commandLine, 300, InstanceChannel::Role::WaitingStart);
        if (answer.kind == InstanceChannel::Answer::Taken)
        {
            tell ("QELO License Manager waits already for the copy that was closed to end: that waiting window was "
                  "brought to the front.");
            setApplicationReturnValue (0);
            return quit();
        }
        // A waiting start that has just ended lets go of its lock: this one waits in its stead.
        juce::Thread::sleep (50);
        waitingLock = InstanceChannel::claim (InstanceChannel::Role::WaitingStart);
    }

    waitingSince = juce::Time::getCurrentTime();
    waiting = std::make_unique<WaitingStart> (commandLine, notice, waitingLock.hold,
                                              WaitingStart::Callbacks{[this] (const juce::String& lockProblem) {
                                                                          waiting.reset();
                                                                          startProgram (lockProblem);
                                                                      },
                                                                      [this] {
                                                                          tell (raisedByTheRunningCopy);
                                                                          waiting.reset();
                                                                          quit();
                                                                      },
                                                                      [this] { quit(); }});
}

void LicenseManagerApplication::startProgram (const juce::String& lockProblem)
{
    // Listening first: a start made while this copy sets up is heard, and answered once the
    // window is there (the hand-over waits for the message loop).
    if (InstanceChannel::needed())
        instanceChannel = std::make_unique<InstanceChannel> ([this] (const juce::String& line) {
            anotherInstanceStarted (line);
        });

    // The logo decodes on a thread of its own while the services are set up.
    Theme::preloadLogo();
    context = std::make_unique<AppContext>();
    if (lockProblem.isNotEmpty())
        context->log.write (Log::Warning, "app",
                            "started without the single-instance lock, which cannot be taken (" + lockProblem
                                + "), as no other copy could be reached");
    if (instanceChannel != nullptr && instanceChannel->problem().isNotEmpty())
        context->log.write (Log::Warning, "app",
                            "the single-instance channel cannot listen (" + instanceChannel->problem()
                                + "); later starts cannot reach this copy");
    if (waitingSince != juce::Time())
        context->log.write (Log::Info, "app",
                            "started after waiting " + juce::String ((juce::Time::getCurrentTime() - waitingSince).inSeconds(), 1)
                                + " s for the copy that was closed to end");

    auto window = std::make_unique<MainWindow> ("QELO License Manager", Theme::window, juce::DocumentWindow::allButtons);
    window->setUsingNativeTitleBar (true);
    window->setContentOwned (new MainComponent (*context), true);
    window->setResizable (true, false);
    window->setResizeLimits (900, 600, 4000, 3000);
    window->centreWithSize (1100, 720);
    // Put on the desktop once it is set up: each setting above would otherwise make the system
    // window again (and on Linux flash an empty one in the screen's corner). This overload also
    // drops the shadow windows the framework makes for a window built off the desktop; they
    // would follow the window around and, under Wine, keep its hand-over raise from happening.
    window->addToDesktop();
    window->setVisible (true);
    mainWindow = std::move (window);

#if JUCE_WINDOWS
    repaintPump = std::make_unique<RepaintPump> (*mainWindow, [this] {
        context->log.write (Log::Info, "app", "the display sends no vertical blanks; pending repaints are painted from a timer");
    });
#endif
#if JUCE_LINUX
    xEventPump = std::make_unique<XEventPump> (*mainWindow);
#endif
}

juce::String LicenseManagerApplication::closingNotice() const
{
    const auto work = context != nullptr ? context->installManager.currentWork() : std::nullopt;
    if (!work.has_value())
        return "The License Manager is closing\n"
               "The License Manager was closed and is finishing its work. It opens here again as soon as it has.";

    const auto [doing, done] = [&]() -> std::pair<juce::String, juce::String> {
        switch (work->operation)
        {
            case InstallManager::Operation::Update: return {"Updating", "updated"};
            case InstallManager::Operation::Uninstall: return {"Uninstalling", "uninstalled"};
            case InstallManager::Operation::Install: break;
        }
        return {"Installing", "installed"};
    }();
    return doing + " " + work->displayName + "\n" + "The License Manager was closed while " + work->displayName
           + " was being " + done + ". It finishes that first and opens here again as soon as it has.";
}

void LicenseManagerApplication::shutdown()
{
    waiting.reset();
#if JUCE_LINUX
    xEventPump.reset();
#endif
    repaintPump.reset();
    // The listener stays while the services end: a start meanwhile is told what it waits for
    // (an installer that runs is waited for, however long it takes) instead of ending unseen.
    if (instanceChannel != nullptr)
        instanceChannel->closing (closingNotice());
    mainWindow.reset();
    context.reset();
    instanceChannel.reset();
}

void LicenseManagerApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;

    if (context != nullptr)
        context->log.write (Log::Info, "app", "another start handed over; the window is brought to the front");
    if (mainWindow->isMinimised())
        mainWindow->setMinimised (false);
    mainWindow->toFront (true);
#if JUCE_WINDOWS
    // The framework only reorders the window; taking the foreground from another program needs
    // SetForegroundWindow, which the second start allowed before it handed over.
    if (auto* peer = mainWindow->getPeer())
        SetForegroundWindow ((HWND) peer->getNativeHandle());
#endif
}

void LicenseManagerApplication::systemRequestedQuit()
{
    quit();
}
} // namespace qlm
