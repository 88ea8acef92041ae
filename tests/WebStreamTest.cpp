/*
 * Serves one fixed HTTP reply from OneReplyServer. Checks that juce::URL's input stream reports
 * the status, every response header including the one straight after the status line, and the
 * body.
 */
#include "OneReplyServer.h"

#include <gtest/gtest.h>

// Every header of an answer reaches the reader, the first one included.
TEST (WebStream, KeepsEveryResponseHeader)
{
    // X-Request-Id comes right after the status line, the position this test singles out.
    // Content-Length 2 matches the body "ok".
    const qlm::testing::OneReplyServer server ("HTTP/1.1 200 OK\r\nX-Request-Id: first-in-line\r\nContent-Length: 2\r\n"
                                               "Location: /elsewhere\r\nConnection: close\r\n\r\nok");
    int status = 0;
    // Passing true makes the header lookups ignore case.
    juce::StringPairArray headers (true);
    auto stream = juce::URL (server.url ("/x"))
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (5000)
                                              .withStatusCode (&status)
                                              .withResponseHeaders (&headers));
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (status, 200);
    EXPECT_EQ (headers.getValue ("X-Request-Id", {}), "first-in-line");
    EXPECT_EQ (headers.getValue ("Content-Length", {}), "2");
    EXPECT_EQ (headers.getValue ("Location", {}), "/elsewhere");
    EXPECT_EQ (stream->readEntireStreamAsString(), "ok");
}
