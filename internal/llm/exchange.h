// One request and its reply, for the model clients of this package: tells a
// failure before the reply head (a transport failure) from a failure while
// reading the body, which the clients report differently.
//
// Stateless functions; safe from any thread.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"

namespace vemo::llm {

struct Reply {
  int StatusCode = 0;
  std::string Status;  // "<code> <reason>"
  std::string Body;
  core::Error ReadErr;  // the body could not be read to its end
};

enum class BodyRead {
  Whole,  // read the body (up to the client's response limit)
  None,   // close the connection as soon as the head has arrived
};

// Sends req under ctx. The error is a transport failure: nothing of a reply
// arrived. A failure while reading the body is in Reply::ReadErr.
core::Result<Reply> Exchange(const httpclient::Client& client, const core::Context& ctx, const httpclient::Request& req,
                             BodyRead read = BodyRead::Whole);

// A POST of a JSON body.
httpclient::Request JSONPost(std::string url, std::string body);

}  // namespace vemo::llm
