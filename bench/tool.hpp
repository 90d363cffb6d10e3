#pragma once
// tarnwick-bench: the load and timing helpers that bench/run drives, one subcommand a process.

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::bench {

// "--name value" pairs as bench/run passes them; a value may be empty.
struct flags {
  std::map<std::string, std::string, std::less<>> values;

  static std::expected<flags, std::string> parse(int argc, char** argv);
  std::expected<std::string, std::string> text(std::string_view name) const;
  std::expected<long long, std::string> number(std::string_view name) const;
  std::expected<long long, std::string> numberOr(std::string_view name, long long fallback) const;
};

// Prints a Kuma fixture with monitor.name replaced: --fixture FILE --name TEXT.
std::expected<void, std::string> payload(const flags& given);
// Opens and holds idle keep-alive connections: --port P --count N [--hold-seconds S].
std::expected<void, std::string> holdConnections(const flags& given);
// Times spawn to the first 200 on /healthz: --binary FILE --port P --log FILE [--runs N]
// [--cpus LIST] [--state FILE --state-template FILE].
std::expected<void, std::string> startup(const flags& given);
// The incident storm against the GLPI stand-in: --port P --standin-port S --count N
// --down-fixture FILE --up-fixture FILE.
std::expected<void, std::string> storm(const flags& given);
// N downs of distinct monitors at once, each answer timed, then (--tickets 1, the default) the
// time until the stand-in holds every ticket: --port P --count N --fixture FILE --expect STATUS
// [--standin-port S] [--tickets 0|1] [--unnamed 1] [--metrics-port M] [--prefix NAME]
// [--patience-seconds S].
std::expected<void, std::string> burst(const flags& given);
// N downs of distinct monitors over a few connections, each answered STATUS: --port P --count N
// --fixture FILE --expect STATUS [--connections C] [--prefix NAME] [--patience-seconds S].
std::expected<void, std::string> fill(const flags& given);
// What a state file no tarnwick holds contains, and its bytes per record: --state FILE.
std::expected<void, std::string> stateFile(const flags& given);
// The time a 4 KiB overwrite plus fdatasync takes in DIR: --dir DIR [--count N].
std::expected<void, std::string> syncs(const flags& given);
// Slow request heads on many connections while /healthz is probed: --port P --count N --pid PID
// [--seconds S] [--byte-every-ms MS].
std::expected<void, std::string> slowloris(const flags& given);
// Unfinished 1 MiB bodies on many connections: --port P --count N --pid PID [--body-bytes B]
// [--seconds S].
std::expected<void, std::string> bodies(const flags& given);
// Connections of one kind from the given loopback addresses, each opened again when the server
// closes it, until SECONDS pass or SIGTERM: --port P --count N --kind
// idle|slow-head|slow-body|declared-body|smuggle [--from A,B,...] [--every-ms MS] [--seconds S]
// [--fixture FILE (smuggle: the down hidden behind the body)]. Says "ready_after_seconds=" once
// every connection has begun, and what it saw at the end.
std::expected<void, std::string> crowd(const flags& given);
// GET /healthz and (with --fixture) a down, each on a fresh connection from another address,
// every 100 ms while a crowd works, with tarnwick's RSS: --port P --pid PID [--from 127.0.0.2]
// [--seconds S] [--every-ms MS] [--patience-ms MS] [--fixture FILE --expect-down STATUS]
// [--standin-port S: the tickets of monitors other than the probe's].
std::expected<void, std::string> probeBeside(const flags& given);

}  // namespace tarnwick::bench
