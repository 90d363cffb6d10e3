// tarnwick-bench SUBCOMMAND [--flag value]...: see tool.hpp for what each one does.

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bench/tool.hpp"

namespace tarnwick::bench {

// Takes the arguments in pairs: "--port 8080" is stored as "port" with "8080". A name left without
// a value is an error, and so is one without the dashes. The value itself is not checked, so it
// may start with dashes too.
std::expected<flags, std::string> flags::parse(int argc, char** argv) {
  flags parsed;
  for (int i = 0; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      return std::unexpected(fmt::format("expected --name value, got {}", name));
    }
    // A flag given twice keeps its last value.
    parsed.values.insert_or_assign(std::string(name.substr(2)), argv[i + 1]);
  }
  return parsed;
}

std::expected<std::string, std::string> flags::text(std::string_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::unexpected(fmt::format("--{} is missing", name));
  return found->second;
}

std::expected<long long, std::string> flags::number(std::string_view name) const {
  const auto given = text(name);
  if (!given) return std::unexpected(given.error());
  long long value = 0;
  const char* end = given->data() + given->size();
  const auto [stop, ec] = std::from_chars(given->data(), end, value);
  // The whole text must be a number from 0 up: "12x" stops before the end, "-5" is negative, and
  // empty or overflowing text sets `ec`.
  if (ec != std::errc{} || stop != end || value < 0) {
    return std::unexpected(fmt::format("--{} {}: not a number", name, *given));
  }
  return value;
}

std::expected<long long, std::string> flags::numberOr(std::string_view name,
                                                      long long fallback) const {
  // The fallback stands in only for an absent flag; a malformed value is still an error.
  if (!values.contains(name)) return fallback;
  return number(name);
}

}  // namespace tarnwick::bench

namespace {

// main looks names up here, but its usage text is written out by hand, so a new subcommand goes in
// both.
constexpr std::pair<std::string_view,
                    std::expected<void, std::string> (*)(const tarnwick::bench::flags&)>
    subcommands[] = {
        {"payload", tarnwick::bench::payload},     {"hold", tarnwick::bench::holdConnections},
        {"startup", tarnwick::bench::startup},     {"storm", tarnwick::bench::storm},
        {"slowloris", tarnwick::bench::slowloris}, {"bodies", tarnwick::bench::bodies},
        {"burst", tarnwick::bench::burst},         {"fill", tarnwick::bench::fill},
        {"statefile", tarnwick::bench::stateFile}, {"syncs", tarnwick::bench::syncs},
        {"crowd", tarnwick::bench::crowd},         {"probe", tarnwick::bench::probeBeside}};

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the name is empty and matches no entry, so a match guarantees that argv + 2
  // and argc - 2 are valid.
  const std::string_view name = argc > 1 ? argv[1] : "";
  for (const auto& [known, run] : subcommands) {
    if (name != known) continue;
    auto given = tarnwick::bench::flags::parse(argc - 2, argv + 2);
    // A parsing error takes the same way out as the subcommand's own, so both print one line and
    // exit with 1.
    auto done = given ? run(*given) : std::unexpected(given.error());
    if (done) return 0;
    fmt::print(stderr, "tarnwick-bench {}: {}\n", name, done.error());
    return 1;
  }
  fmt::print(
      stderr,
      "usage: tarnwick-bench payload|hold|startup|storm|slowloris|bodies|burst|fill|statefile|"
      "syncs|crowd|probe [--flag value]...\n");
  // Exit status 2 sets a missing or unknown subcommand apart from one that ran and failed.
  return 2;
}
