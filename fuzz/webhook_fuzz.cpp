// The webhook payload decoder on any body. Besides not crashing, it holds to what its callers
// rely on: every text it gives is valid UTF-8, and only the first JSON value counts, so bytes
// after a body it accepts change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/invariants.hpp"
#include "kuma/webhook.hpp"

namespace {

using tarnwick::kumaWebhook;

bool sameEvent(const kumaWebhook& a, const kumaWebhook& b) {
  return a.Monitor.Name == b.Monitor.Name && a.Monitor.URL == b.Monitor.URL &&
         a.Monitor.Type == b.Monitor.Type && a.Heartbeat.Status == b.Heartbeat.Status &&
         a.Heartbeat.Msg == b.Heartbeat.Msg && a.Heartbeat.Time == b.Heartbeat.Time &&
         a.Msg == b.Msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = tarnwick::decodeKumaWebhook(body);
  if (!decoded) return 0;
  for (const std::string* text :
       {&decoded->Monitor.Name, &decoded->Monitor.URL, &decoded->Monitor.Type,
        &decoded->Heartbeat.Msg, &decoded->Heartbeat.Time, &decoded->Msg}) {
    tarnwick::fuzz::require(tarnwick::fuzz::validUtf8(*text), "decoded text is not valid UTF-8");
  }
  // A trailer that would fail any read it were part of: an unclosed text with a lone surrogate.
  const std::string followed = std::string(body) + "\"\\ud800{\"monitor\":[";
  const auto again = tarnwick::decodeKumaWebhook(followed);
  tarnwick::fuzz::require(again && sameEvent(*decoded, *again),
                          "bytes after the first value changed the decoded event");
  return 0;
}
