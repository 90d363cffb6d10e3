// glpi-standin: the GLPI stand-in as a process, for the demo and the benchmarks.
// Flags win over the environment (GLPI_STANDIN_PORT, GLPI_STANDIN_APP_TOKEN,
// GLPI_STANDIN_USER_TOKEN, GLPI_STANDIN_TLS, GLPI_STANDIN_LATENCY_MS, GLPI_STANDIN_VERSION).

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/standin/glpistandin.hpp"

namespace {

using tarnwick::standin::options;

// Printed for a flag parse does not know and for one whose value is missing; a value that is
// present but wrong gets a message of its own from the setters.
constexpr std::string_view usage =
    "usage: glpi-standin [--port N] [--app-token T] [--user-token T] [--tls] [--latency-ms N] "
    "[--version 10|11]";

// Returns a copy, so callers hold no pointer into the environment. A variable set to nothing still
// comes back as an empty string, which makes GLPI_STANDIN_PORT= a bad port and not a missing one.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Takes plain decimal text and nothing else: from_chars has to stop exactly at the end, so "80x",
// " 80", "+80" and "" give nothing, and so do negative numbers and ones too large for long long.
std::optional<long long> number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::expected<void, std::string> setPort(options& opts, std::string_view text) {
  const auto port = number(text);
  // The range is checked on the long long, before the cast: 65536 cast to uint16_t would wrap to 0
  // and pass unnoticed.
  if (!port || *port > 65535) return std::unexpected("bad port: " + std::string(text));
  opts.port = static_cast<std::uint16_t>(*port);
  return {};
}

std::expected<void, std::string> setLatency(options& opts, std::string_view text) {
  const auto ms = number(text);
  if (!ms) return std::unexpected("bad latency: " + std::string(text));
  opts.latency = std::chrono::milliseconds(*ms);
  return {};
}

std::expected<void, std::string> setVersion(options& opts, std::string_view text) {
  if (text != "10" && text != "11") {
    return std::unexpected("bad GLPI version: " + std::string(text));
  }
  opts.version = text == "10" ? 10 : 11;
  return {};
}

// Starts from the defaults in options and overwrites just what is set. parse runs this before it
// looks at a flag, so a bad variable ends the start even when a valid flag would have replaced it.
std::expected<options, std::string> fromEnvironment() {
  options opts;
  if (auto port = environment("GLPI_STANDIN_PORT")) {
    if (auto ok = setPort(opts, *port); !ok) return std::unexpected(ok.error());
  }
  if (auto token = environment("GLPI_STANDIN_APP_TOKEN")) opts.appToken = *token;
  if (auto token = environment("GLPI_STANDIN_USER_TOKEN")) opts.userToken = *token;
  // Other spellings, such as "yes" or "TRUE", switch TLS off without an error.
  if (auto tls = environment("GLPI_STANDIN_TLS")) opts.tls = *tls == "1" || *tls == "true";
  if (auto ms = environment("GLPI_STANDIN_LATENCY_MS")) {
    if (auto ok = setLatency(opts, *ms); !ok) return std::unexpected(ok.error());
  }
  if (auto version = environment("GLPI_STANDIN_VERSION")) {
    if (auto ok = setVersion(opts, *version); !ok) return std::unexpected(ok.error());
  }
  return opts;
}

std::expected<options, std::string> parse(int argc, char** argv) {
  auto opts = fromEnvironment();
  if (!opts) return opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--tls") {
      opts->tls = true;
      continue;
    }
    // --tls is dealt with above because it stands alone; what is left needs a value, so a last
    // word without one gets the usage text.
    if (i + 1 >= argc) return std::unexpected(std::string(usage));
    // The next word is taken as the value whatever it looks like: "--port --tls" ends as "bad
    // port: --tls".
    const std::string_view value = argv[++i];
    // Starts out as success, so the two token branches, which have nothing to refuse, leave it
    // alone.
    std::expected<void, std::string> ok;
    if (flag == "--port") {
      ok = setPort(*opts, value);
    } else if (flag == "--app-token") {
      opts->appToken = value;
    } else if (flag == "--user-token") {
      opts->userToken = value;
    } else if (flag == "--latency-ms") {
      ok = setLatency(*opts, value);
    } else if (flag == "--version") {
      ok = setVersion(*opts, value);
    } else {
      return std::unexpected(std::string(usage));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::cerr << "glpi-standin: " << opts.error() << "\n";
    return 2;
  }
  opts->controlApi = true;
  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    tarnwick::standin::glpiStandin standin(*opts);
    if (opts->tls) std::cerr << "glpi-standin: certificate " << standin.certificateFile() << "\n";
    // std::endl flushes, so a parent reading this through a pipe gets the address before the
    // process goes to sleep in sigwait.
    std::cout << "glpi-standin (GLPI " << opts->version << ") listening on " << standin.baseURL()
              << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& e) {
    std::cerr << "glpi-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
