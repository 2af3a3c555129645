// OpenAI: the Connected AI writer. One non-streamed request to an OpenAI
// Responses endpoint per call, with the person's API key as a bearer token;
// every failure is a whole sentence for the person, except a cancellation,
// which comes back as the plain context error.
//
// An OpenAI holds no mutable state: several calls may run at once from
// different threads. The key is sent only in the Authorization header, only
// to an https endpoint (or plain http on a loopback address), and never
// appears in an error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/llm/writer.h"

namespace vemo::httpclient {
class Client;
}

namespace vemo::llm {

// The OpenAI Responses endpoint.
inline constexpr std::string_view kOpenAIResponsesURL = "https://api.openai.com/v1/responses";
// Reply bytes read; anything longer is cut off unread.
inline constexpr size_t kOpenAIMaxReply = 5 << 20;

class OpenAI final : public Writer {
 public:
  // Trims key and model, removes every trailing "/" from the endpoint.
  OpenAI(std::string_view apiKey, std::string_view model, std::string_view baseURL);
  ~OpenAI() override;
  OpenAI(const OpenAI&) = delete;
  OpenAI& operator=(const OpenAI&) = delete;

  const std::string Model;    // the remote model's name
  const std::string BaseURL;  // the full endpoint address; requests go exactly here

  // True when a (non-blank) key is held.
  bool HasKey() const { return !apiKey_.empty(); }

  // Sends one request and returns the trimmed answer text with its token
  // counts (PromptSeconds 0, OutputSeconds the whole request time). onToken
  // is called once with the whole text. Failures give an empty text.
  Generation GenerateStream(const core::Context& ctx, std::string_view system, std::string_view prompt,
                            const TokenFunc& onToken) const override;

 private:
  std::string apiKey_;  // never printed
  std::unique_ptr<httpclient::Client> http_;
};

std::unique_ptr<OpenAI> NewOpenAIAt(std::string_view apiKey, std::string_view model, std::string_view baseURL);
std::unique_ptr<OpenAI> NewOpenAI(std::string_view apiKey, std::string_view model);

}  // namespace vemo::llm
