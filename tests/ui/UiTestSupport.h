#pragma once

#include "services/AppContext.h"
#include "tests/ServiceTestSupport.h"
#include "tools/fakeapi/FakeApiServer.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace qlm::testing
{
// The first descendant of the given type that satisfies the predicate, depth first.
template <typename T>
T* findChild (juce::Component& parent, const std::function<bool (T&)>& matches = {})
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<T*> (child))
            if (!matches || matches (*typed))
                return typed;

        if (auto* deeper = findChild<T> (*child, matches))
            return deeper;
    }
    return nullptr;
}

// Buttons and labels are found by what they say.
template <typename T = juce::Button>
T* findButton (juce::Component& parent, const juce::String& text)
{
    return findChild<T> (parent, [&] (T& b) { return b.getButtonText() == text; });
}

inline juce::Label* findLabel (juce::Component& parent, const juce::String& text)
{
    return findChild<juce::Label> (parent, [&] (juce::Label& l) { return l.getText() == text; });
}

// A click as the user makes it: the framework delivers it through the message loop.
inline void click (juce::Button* button)
{
    ASSERT_NE (button, nullptr);
    button->triggerClick();
    runFor (20);
}

// A press and release of the left button at a point of the window, through its peer as the
// windowing system would deliver them: at once, ahead of whatever waits in the message queue.
inline void clickAt (juce::Component& window, juce::Point<int> point)
{
    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);
    const auto pos = point.toFloat();
    const auto now = juce::Time::currentTimeMillis();
    const auto send = [&] (juce::ModifierKeys mods, juce::int64 t)
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, mods,
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t);
    };
    send ({}, now);
    send (juce::ModifierKeys::leftButtonModifier, now + 1);
    send ({}, now + 2);
}

// A key press as the windowing system delivers it to the window of the component.
inline void pressKey (juce::Component& inWindow, const juce::KeyPress& key)
{
    auto* peer = inWindow.getPeer();
    ASSERT_NE (peer, nullptr);
    peer->handleKeyPress (key);
}

// The component's bounds in its parent, as a text that reads well in a failed expectation.
inline juce::String boundsOf (const juce::Component* c)
{
    return c == nullptr ? juce::String ("(missing)") : c->getBounds().toString();
}

// Renders the component as it would appear on screen.
inline juce::Image render (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

// Keeps a picture of a test's view as a file of the test run (QLM_TEST_ARTIFACTS).
inline juce::File saveArtifact (const juce::Image& image, const juce::String& name)
{
    const auto* dir = std::getenv ("QLM_TEST_ARTIFACTS");
    if (dir == nullptr || !image.isValid())
        return {};

    const auto file = juce::File (dir).getChildFile (name + ".png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    return file;
}

// The message box or confirmation that is open now, if any.
inline juce::AlertWindow* currentAlert()
{
    auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0);
    return dynamic_cast<juce::AlertWindow*> (modal);
}

// The box's message text (the framework keeps it only in the accessible description).
inline juce::String alertMessage (juce::AlertWindow& alert)
{
    return alert.getDescription().fromFirstOccurrenceOf (alert.getName() + ". ", false, false);
}

inline bool waitForAlert (int timeoutMs = 15000)
{
    return runUntil ([] { return currentAlert() != nullptr; }, timeoutMs);
}

// Answers the open box by pressing its button with the given text; false when there is none.
inline bool pressAlertButton (const juce::String& text)
{
    auto* alert = currentAlert();
    if (alert == nullptr)
        return false;

    auto* button = findButton (*alert, text);
    if (button == nullptr)
        return false;

    // The framework deletes the box once it is answered; a box opened next may reuse its address.
    juce::Component::SafePointer<juce::Component> closing (alert);
    button->triggerClick();
    runUntil ([closing] { return closing == nullptr; }, 5000);
    return true;
}

// The fake account API with a signed-up user, and the whole AppContext pointed at it.
struct AppHarness
{
    static constexpr const char* email = "ann@example.com";
    static constexpr const char* password = "correct horse";

    AppHarness()
    {
        server.start();
        server.addUser (email, password, "Ann Example");
        ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);
        ctx = std::make_unique<AppContext>();
    }

    ~AppHarness()
    {
        ctx.reset();
        server.stop();
    }

    FakeApiServer server;
    std::unique_ptr<AppContext> ctx;
};
} // namespace qlm::testing
