#include "app/WaitingStart.h"

#include "core/SerialWorker.h"
#include "ui/ShownText.h"
#include "ui/Theme.h"

namespace qlm
{
namespace
{
constexpr int width = 500;
constexpr int height = 170;
constexpr int margin = 24;

// A copy, called after the wait is over: the callback may well destroy the WaitingStart.
template <typename Callback, typename... Args>
void call (Callback callback, const Args&... args)
{
    if (callback)
        callback (args...);
}
} // namespace

// The notice is a heading, a line feed and the text below it.
class WaitingStart::Window : public juce::DocumentWindow
{
public:
    Window (const juce::String& notice, std::function<void()> onClose)
        : juce::DocumentWindow ("QELO License Manager - Waiting", Theme::window, juce::DocumentWindow::closeButton, false),
          closed (std::move (onClose))
    {
        setUsingNativeTitleBar (true);
        setContentNonOwned (&content, false);
        setResizable (false, false);
        centreWithSize (width, height);
        setNotice (notice);
        // Put on the desktop once it is set up, as the main window is.
        addToDesktop();
        setVisible (true);
        toFront (true);
    }

    ~Window() override { clearContentComponent(); }

    void setNotice (const juce::String& notice) { content.setNotice (notice); }

    void bringToFront()
    {
        if (isMinimised())
            setMinimised (false);
        toFront (true);
    }

    void closeButtonPressed() override
    {
        if (closed)
            closed();
    }

private:
    // Wrapped at the full width (a label balances its lines, which left them half as long).
    struct Paragraph : juce::Component
    {
        void setText (const juce::String& text)
        {
            shown.clear();
            shown.setWordWrap (juce::AttributedString::byWord);
            shown.append (text, Theme::font (14.0f), Theme::grey);
            repaint();
        }
        void paint (juce::Graphics& g) override { shown.draw (g, getLocalBounds().toFloat()); }
        juce::AttributedString shown;
    };

    struct Content : juce::Component
    {
        Content()
        {
            setLookAndFeel (&lookAndFeel);
            Theme::styleLabel (heading, 18.0f, juce::Font::bold, Theme::text);
            bar.setPercentageDisplay (false);
            // The body is drawn from the left edge; so is the heading.
            heading.setBorderSize ({});
            addAndMakeVisible (heading);
            addAndMakeVisible (body);
            addAndMakeVisible (bar);
            setSize (width, height);
        }

        ~Content() override { setLookAndFeel (nullptr); }

        void setNotice (const juce::String& notice)
        {
            heading.setText (ShownText::forLabel (notice.upToFirstOccurrenceOf ("\n", false, false)), juce::dontSendNotification);
            body.setText (notice.fromFirstOccurrenceOf ("\n", false, false));
        }

        void paint (juce::Graphics& g) override { g.fillAll (Theme::window); }

        void resized() override
        {
            auto area = getLocalBounds().reduced (margin, margin - 6);
            heading.setBounds (area.removeFromTop (30));
            bar.setBounds (area.removeFromBottom (14));
            area.removeFromBottom (10);
            body.setBounds (area);
        }

        Theme::LookAndFeel lookAndFeel;
        juce::Label heading;
        Paragraph body;
        double progress = -1.0; // indeterminate: how long the other copy's work takes is unknown
        juce::ProgressBar bar { progress };
    };

    Content content;
    std::function<void()> closed;
};

WaitingStart::WaitingStart (const juce::String& line, const juce::String& notice, std::shared_ptr<void> lock, Callbacks c)
    : juce::Thread ("QlmWaitingStart"), commandLine (line), callbacks (std::move (c)), waitingLock (std::move (lock))
{
    // Made here, on the message thread, so the thread only ever copies it.
    masterReference.getSharedPointer (this);
    window = std::make_unique<Window> (notice, [this] {
        if (callbacks.closed)
            callbacks.closed();
    });
    if (waitingLock != nullptr)
        channel = std::make_unique<InstanceChannel> ([this] (const juce::String&) { window->bringToFront(); },
                                                     InstanceChannel::Role::WaitingStart);
    startThread();
}

WaitingStart::~WaitingStart()
{
    // Its waits end within a knock's time-out; it is waited for, never killed.
    endThread (*this);
    channel.reset();
    window.reset();
    masterReference.clear();
}

juce::String WaitingStart::noAnswerNotice()
{
    return "Waiting for the License Manager\n"
           "Another copy of the License Manager is running but has not answered yet. This window gives way to it "
           "as soon as it answers, or opens the License Manager once that copy has ended.";
}

juce::String WaitingStart::unreachableNotice()
{
    return "Waiting for the License Manager\n"
           "Another copy of the License Manager is running but cannot be reached. This window opens the License "
           "Manager once that copy has ended.";
}

void WaitingStart::post (std::function<void (WaitingStart&)> call)
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<WaitingStart> (this), call = std::move (call)] {
        if (auto* self = weak.get())
            call (*self);
    });
}

void WaitingStart::run()
{
    // The lock is tried often (the program opens as soon as the other copy has ended); the copy
    // is asked less often whether its window is back or another start took over meanwhile. A
    // lock that cannot be taken at all tells nothing: then the copy is asked every time, and the
    // program opens once none can be reached.
    for (int tick = 0; !threadShouldExit(); ++tick)
    {
        const auto claim = InstanceChannel::claim();
        if (claim.state == InstanceTransport::Lock::Held)
        {
            post ([] (WaitingStart& self) { call (self.callbacks.claimed, juce::String()); });
            return;
        }

        const bool lockTellsNothing = claim.state == InstanceTransport::Lock::Unavailable;
        if (lockTellsNothing || tick % 5 == 4)
        {
            const auto answer = InstanceChannel::knock (commandLine, 500);
            if (answer.kind == InstanceChannel::Answer::Taken)
            {
                post ([] (WaitingStart& self) { call (self.callbacks.handedOver); });
                return;
            }
            if (answer.kind == InstanceChannel::Answer::Unreachable && lockTellsNothing)
            {
                post ([cause = claim.cause] (WaitingStart& self) { call (self.callbacks.claimed, cause); });
                return;
            }
            const auto notice = answer.kind == InstanceChannel::Answer::Wait       ? answer.notice
                              : answer.kind == InstanceChannel::Answer::NoAnswer ? noAnswerNotice()
                                                                                   : unreachableNotice();
            post ([notice] (WaitingStart& self) { self.window->setNotice (notice); });
        }
        wait (100);
    }
}
} // namespace qlm
