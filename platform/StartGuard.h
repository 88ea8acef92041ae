#pragma once

#include <mutex>

namespace qlm
{
// Makes the request to quit and the start of an external process (an installer, an
// uninstaller) happen one after the other, never interleaved: once close() has returned no
// process starts through the guard, and a start already being made when it is called is
// finished first (the process then runs and is waited for as any other). Only the start is
// covered, not the wait for the process to end, so a quit request is never held up by a
// running installer.
class StartGuard
{
public:
    // The error of a start the closed guard refused.
    static constexpr const char* refusedText = "Not started: the program is closing.";

    // The quit request. Blocks only while a start is being made.
    void close();
    bool isClosed() const;

    // One check-and-start, on the thread that starts the process. Holds the guard from its
    // making until started() (or its end); a null guard allows every start.
    class Start
    {
    public:
        explicit Start (StartGuard* guard);
        bool allowed() const { return permitted; }
        // The process runs, or could not be started: a quit request may come in now.
        void started();

    private:
        std::unique_lock<std::mutex> hold;
        bool permitted = true;
    };

private:
    mutable std::mutex lock;
    bool closed = false;
};
} // namespace qlm
