#include "lib/jsonread.hpp"

namespace tarnwick::json {
std::expected<void, std::string> read(std::string_view, members) {
  return std::unexpected(std::string("not implemented"));
}
}  // namespace tarnwick::json
