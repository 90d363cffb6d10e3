#pragma once
// Why GLPI work failed, as the caller needs to know it: whether trying again may help.

#include <expected>
#include <string>

namespace tarnwick {

// passing: GLPI away, slow or in trouble (no answer, a time-out, 5xx, 429, a reply that is not
// GLPI's, a lost or refused session), worth trying again; refused: GLPI turned the request
// itself down (a 4xx: an entity that does not exist, missing rights), never worth it.
enum class failureKind { passing, refused };

struct glpiError {
  failureKind kind = failureKind::passing;
  std::string text;
  bool answered = true;  // false: no answer came (a transport error, a time-out, a stop)

  bool operator==(const glpiError&) const = default;
};

template <typename T>
using glpiResult = std::expected<T, glpiError>;

// The GLPI requests tarnwick makes, as the metrics name them.
enum class glpiOperation { session, search, create, followup, solve, read };

}  // namespace tarnwick
