#pragma once

#include "platform/IPlatform.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qlm::testing
{
// Reports products as installed by product id and counts the detections per product; a
// product installed as "*" reports the number of its detections so far as its version.
struct InstalledByIdPlatform : IPlatform
{
    juce::String platformName() override { return "windows"; }
    juce::String computerName() override { return "test"; }
    bool isElevated() override { return false; }
    ProcessResult runElevatedAndWait (juce::File, juce::String, StartGuard*) override { return {}; }
    ProcessResult runElevated (juce::File, juce::String, StartGuard*) override { return {}; }
    ProcessResult runProcess (juce::StringArray, int) override { return {}; }
    bool openUrl (juce::String) override { return false; }
    bool verifySignature (juce::File, const SignatureInfo&, juce::String&) override { return false; }
    bool uninstall (const Manifest&, const Detection&, juce::String&, StartGuard*) override { return false; }
    juce::String silentArgs (const Manifest&) override { return {}; }
    juce::StringArray runningProcesses (const juce::StringArray&) override { return {}; }

    Detection detect (const Manifest& manifest) override
    {
        std::lock_guard<std::mutex> g (lock);
        ++calls[manifest.product_id];
        detected.notify_all();
        Detection d;
        auto it = installed.find (manifest.product_id);
        if (it != installed.end())
        {
            d.installed = true;
            d.version = it->second == "*" ? juce::String (calls[manifest.product_id]) : it->second;
            d.source = "registry " + manifest.product_id;
        }
        return d;
    }

    void setInstalled (const juce::String& productId, const juce::String& version)
    {
        std::lock_guard<std::mutex> g (lock);
        installed[productId] = version;
    }

    int detections (const juce::String& productId)
    {
        std::lock_guard<std::mutex> g (lock);
        return calls[productId];
    }

    // Blocks the calling thread (the message loop too, when called there) until the product has
    // been detected that many times; false when the time is up first.
    bool waitForDetections (const juce::String& productId, int count, int timeoutMs)
    {
        std::unique_lock<std::mutex> g (lock);
        return detected.wait_for (g, std::chrono::milliseconds (timeoutMs),
                                  [&] { return calls[productId] >= count; });
    }

    std::mutex lock;
    std::condition_variable detected;
    std::map<juce::String, juce::String> installed;
    std::map<juce::String, int> calls;
};
} // namespace qlm::testing
