// GLPI's replies as tarnwick decodes them: the session token, the search rows (ticket ID in
// column "2", title in column "1") and the ID of a created ticket. The member tables are those
// of glpi/glpisession.cpp and glpi/glpitickets.cpp. Beyond not crashing: a search
// gives one title entry per ID entry, every text is valid UTF-8, and bytes after an accepted
// reply change nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/invariants.hpp"
#include "lib/jsonread.hpp"

namespace {

namespace json = tarnwick::json;
using tarnwick::fuzz::require;
using tarnwick::fuzz::validUtf8;

// A trailer that would fail any read it were part of.
constexpr std::string_view trailer = "\"\\udc00{\"data\":[";

std::optional<std::string> sessionToken(std::string_view reply) {
  std::string token;
  const json::member fields[] = {{"session_token", &token}};
  if (!json::read(reply, fields)) return std::nullopt;
  return token;
}

struct searchRows {
  std::vector<std::optional<std::int64_t>> ids;
  std::vector<std::optional<std::string>> titles;
  bool operator==(const searchRows&) const = default;
};

std::optional<searchRows> search(std::string_view reply) {
  searchRows rows;
  const json::member fields[] = {{"data", json::column{"2", &rows.ids, "1", &rows.titles}}};
  const bool read = json::read(reply, fields).has_value();
  require(rows.ids.size() == rows.titles.size(), "search rows and titles differ in number");
  if (!read) return std::nullopt;
  return rows;
}

std::optional<std::int64_t> createdID(std::string_view reply) {
  std::int64_t id = 0;
  const json::member fields[] = {{"id", &id}};
  if (!json::read(reply, fields)) return std::nullopt;
  return id;
}

// Decodes `reply`, checks what it gave, and that the reply followed by `trailer` gives the same.
template <typename decode, typename check>
void decodeTwice(std::string_view reply, decode decoder, check checker) {
  const auto first = decoder(reply);
  if (!first) return;
  checker(*first);
  const auto again = decoder(std::string(reply) + std::string(trailer));
  require(again == first, "bytes after the first value changed the decoded reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  decodeTwice(reply, sessionToken, [](const std::string& token) {
    require(validUtf8(token), "session token is not valid UTF-8");
  });
  decodeTwice(reply, search, [](const searchRows& rows) {
    for (const auto& title : rows.titles) {
      require(!title || validUtf8(*title), "row title is not valid UTF-8");
    }
  });
  decodeTwice(reply, createdID, [](std::int64_t) {});
  return 0;
}
