/*
 * Implements the header lookups on a recorded request and the factories that build scripted
 * answers for the fake front. Each factory starts from a default FakeAnswer (status 200, empty
 * body, JSON content type, no shaping) and sets only the fields its kind of answer needs. The
 * real-handler variants all start from real(), so passThrough is already set when their shaping
 * field is added.
 */
#include "tools/fakeapi/FakeWire.h"

#include <nlohmann/json.hpp>

#include <strings.h>

namespace qlm
{

// Scans in wire order, so a repeated header yields its first value; strcasecmp makes
// "content-length" match "Content-Length".
std::string RecordedRequest::header (const std::string& name) const
{
    for (auto& [n, v] : headers)
        if (strcasecmp (n.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

bool RecordedRequest::hasHeader (const std::string& name) const
{
    for (auto& h : headers)
        if (strcasecmp (h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

std::vector<std::string> RecordedRequest::headerLines() const
{
    std::vector<std::string> lines;
    for (auto& [n, v] : headers)
        lines.push_back (n + ": " + v);
    return lines;
}

std::vector<std::string> RecordedRequest::headerNames() const
{
    std::vector<std::string> names;
    for (auto& h : headers)
        names.push_back (h.first);
    return names;
}

FakeAnswer FakeAnswer::json (int status, std::string body)
{
    FakeAnswer a;
    a.status = status;
    a.body = std::move (body);
    return a;
}

// Builds {"error":{"code":…,"message":…,"details":{}}}; ordered_json keeps the keys in that order
// in the dumped body.
FakeAnswer FakeAnswer::error (int status, const std::string& code, const std::string& message)
{
    nlohmann::ordered_json j;
    j["error"] = {{"code", code}, {"message", message}, {"details", nlohmann::json::object()}};
    return json (status, j.dump());
}

FakeAnswer FakeAnswer::statusOnly (int status)
{
    FakeAnswer a;
    a.status = status;
    return a;
}

FakeAnswer FakeAnswer::dropped()
{
    FakeAnswer a;
    a.drop = true;
    return a;
}

FakeAnswer FakeAnswer::real (int delayMs)
{
    FakeAnswer a;
    a.passThrough = true;
    a.delayMs = delayMs;
    return a;
}

// The test keeps its own pointer to the same gate and opens it later; until then the front keeps
// polling the gate after any delay.
FakeAnswer FakeAnswer::realOnceOpen (std::shared_ptr<FakeGate> gate)
{
    FakeAnswer a = real();
    a.gate = std::move (gate);
    return a;
}

FakeAnswer FakeAnswer::realTruncated (int64_t bytes)
{
    FakeAnswer a = real();
    a.truncateAfter = bytes;
    return a;
}

FakeAnswer FakeAnswer::realSlow (size_t chunkBytes, int chunkDelayMs)
{
    FakeAnswer a = real();
    a.chunkBytes = chunkBytes;
    a.chunkDelayMs = chunkDelayMs;
    return a;
}

} // namespace qlm
