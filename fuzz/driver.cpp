// A small fuzzing engine for the LLVMFuzzerTestOneInput targets, for toolchains that have no
// libFuzzer (GCC). It takes libFuzzer's flags and corpus conventions, so the targets and
// scripts/fuzz work with either:
//
//   TARGET [-flag=value...] DIR...   runs every file of the DIRs, then mutates them until
//                                    -max_total_time or -runs is reached; inputs that reach new
//                                    code join the corpus and are written to the first DIR
//   TARGET FILE...                   runs each file once, to replay a failure
//
// Flags: -max_total_time=S (default 60), -runs=N, -seed=N (default a random one, always
// printed), -dict=FILE (the libFuzzer/AFL dictionary format), -max_len=N (default 4096, never
// less than the largest seed), -timeout=S per input (default 10), -artifact_prefix=P (where
// crash-*, leak-* and timeout-* files go; default the working folder).
//
// Coverage comes from GCC's -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc
// in every basic block of the code built with it; this file is built without it.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// GCC ships no <sanitizer/allocator_interface.h>; its runtimes have the function all the same.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          std::size_t),
                                                         void (*onFree)(const volatile void*));

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// ---- state the sanitizer and compiler hooks reach: they take no arguments, so it lives here

constexpr std::size_t mapSize = 1 << 16;

struct edgeCounters {
  std::array<std::uint8_t, mapSize> hits{};
  std::uintptr_t previous = 0;
};
constinit edgeCounters edges;

struct allocationCounts {
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> mallocs{0};
  std::atomic<std::uint64_t> frees{0};
};
constinit allocationCounts allocations;

// The input being run, for the death callback and the watchdog.
struct runningInput {
  std::atomic<const std::uint8_t*> data{nullptr};
  std::atomic<std::size_t> size{0};
  std::atomic<std::int64_t> startedMs{0};  // 0 while no input runs
  std::array<char, 1024> prefix{};         // -artifact_prefix, NUL-terminated
};
constinit runningInput running;

// ---- artifacts, written from a death callback or the watchdog: system calls only

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3u;
  return h;
}

void writeText(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void writeArtifact(const char* kind) {
  const std::uint8_t* data = running.data.load();
  const std::size_t size = running.size.load();
  std::array<char, 1200> path{};
  std::size_t at = 0;
  const char* const parts[] = {running.prefix.data(), kind, "-"};
  for (const char* part : parts) {
    for (; *part != 0 && at + 17 < path.size(); ++part) path[at++] = *part;
  }
  const std::uint64_t h = fnv1a(data, size);
  for (int shift = 60; shift >= 0; shift -= 4) path[at++] = "0123456789abcdef"[(h >> shift) & 15];
  const int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    const ssize_t ignored = write(fd, data, size);
    (void)ignored;
    close(fd);
  }
  writeText("==driver== input written to ");
  writeText(path.data());
  writeText("\n");
}

void onSanitizerDeath() {
  if (running.startedMs.load() != 0) writeArtifact("crash");
}

// Never 0, which marks "no input running".
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(clock_type::now().time_since_epoch()).count() + 1;
}

// Ends the process when one input runs longer than the timeout: a hang is a finding too.
std::jthread startWatchdog(int timeoutSeconds) {
  return std::jthread([timeoutSeconds](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t started = running.startedMs.load();
      if (started != 0 && nowMs() - started > timeoutSeconds * 1000LL) {
        writeText("==driver== ERROR: an input ran longer than the timeout\n");
        writeArtifact("timeout");
        _exit(70);
      }
    }
  });
}

void onMalloc(const volatile void*, std::size_t) {
  if (allocations.counting.load(std::memory_order_relaxed)) ++allocations.mallocs;
}
void onFree(const volatile void* p) {
  if (p != nullptr && allocations.counting.load(std::memory_order_relaxed)) ++allocations.frees;
}

// ---- options

struct options {
  int maxTotalTime = 60;
  std::uint64_t runs = 0;  // 0: no limit
  std::optional<std::uint64_t> seed;
  std::string dict;
  std::size_t maxLen = 4096;
  int timeout = 10;
  std::string artifactPrefix;
  std::vector<std::string> inputs;
};

template <typename Number>
std::optional<Number> numberIn(std::string_view text, int base = 10) {
  Number n{};
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (failed != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Sets `field` from `value`; false when `value` is no number of its type.
template <typename Number>
bool setNumber(Number& field, std::string_view value) {
  const auto n = numberIn<Number>(value);
  if (n) field = *n;
  return n.has_value();
}

// Takes one -name=value flag; false when its value is unusable.
bool takeFlag(options& o, std::string_view name, std::string_view value) {
  if (name == "max_total_time") return setNumber(o.maxTotalTime, value);
  if (name == "runs") return setNumber(o.runs, value);
  if (name == "max_len") return setNumber(o.maxLen, value);
  if (name == "timeout") return setNumber(o.timeout, value);
  if (name == "seed") {
    o.seed = numberIn<std::uint64_t>(value);
    return o.seed.has_value();
  }
  if (name == "dict") {
    o.dict = value;
  } else if (name == "artifact_prefix") {
    o.artifactPrefix = value;
  } else {
    std::fprintf(stderr, "==driver== ignoring unknown flag -%.*s\n", static_cast<int>(name.size()),
                 name.data());
  }
  return true;
}

std::expected<options, std::string> parseOptions(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with('-')) {
      o.inputs.emplace_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("flag without a value: " + std::string(arg));
    }
    if (!takeFlag(o, arg.substr(1, eq - 1), arg.substr(eq + 1))) {
      return std::unexpected("bad value in " + std::string(arg));
    }
  }
  if (o.inputs.empty()) return std::unexpected("no corpus folder or input file given");
  return o;
}

// ---- inputs on disk

std::expected<std::string, std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::expected<std::vector<std::string>, std::string> readFolder(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  std::vector<std::string> contents;
  for (const fs::path& file : files) {
    auto content = readFile(file);
    if (!content) return std::unexpected(content.error());
    contents.push_back(std::move(*content));
  }
  return contents;
}

// One token per line: `"text"` or `name="text"`, with \\, \" and \xNN escapes; # starts a
// comment line. Nothing for a line without a token.
std::expected<std::optional<std::string>, std::string> dictionaryToken(std::string_view line) {
  const std::size_t open = line.find('"');
  const std::size_t close = line.rfind('"');
  if (line.starts_with('#') || open == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  const std::string_view quoted = line.substr(open + 1, close - open - 1);
  std::string token;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      token.push_back(quoted[i]);
    } else if (quoted[i + 1] == 'x') {
      const auto byte = numberIn<unsigned char>(quoted.substr(i + 2, 2), 16);
      if (!byte || i + 3 >= quoted.size()) return std::unexpected("bad \\x escape");
      token.push_back(static_cast<char>(*byte));
      i += 3;
    } else {
      token.push_back(quoted[++i]);
    }
  }
  return token;
}

std::expected<std::vector<std::string>, std::string> readDictionary(const std::string& path) {
  if (path.empty()) return std::vector<std::string>{};
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> tokens;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto token = dictionaryToken(line);
    if (!token) return std::unexpected(path + ": " + token.error() + " in " + line);
    if (*token) tokens.push_back(std::move(**token));
  }
  return tokens;
}

void writeCorpusFile(const fs::path& folder, const std::string& input) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  std::array<char, 17> name{};
  std::snprintf(name.data(), name.size(), "%016llx",
                static_cast<unsigned long long>(fnv1a(bytes, input.size())));
  std::ofstream(folder / name.data(), std::ios::binary) << input;
}

// ---- running one input

// The bucket of an edge's hit count, as one bit, so "ran 5 times instead of 1" counts as new.
std::uint8_t countBucket(std::uint8_t hits) {
  if (hits <= 2) return hits;
  if (hits == 3) return 4;
  if (hits < 8) return 8;
  if (hits < 16) return 16;
  if (hits < 32) return 32;
  if (hits < 128) return 64;
  return 128;
}

class executor {
 public:
  // Runs the target on an exact-size copy, so a read past the end is caught. True when the run
  // reached code, or ran code as often, as no run before.
  bool run(const std::string& input) {
    const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(input.size());
    std::memcpy(copy.get(), input.data(), input.size());
    edges.hits.fill(0);
    edges.previous = 0;
    const std::uint64_t mallocsBefore = allocations.mallocs.load();
    const std::uint64_t freesBefore = allocations.frees.load();
    running.data = copy.get();
    running.size = input.size();
    running.startedMs = nowMs();
    allocations.counting = true;
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    allocations.counting = false;
    const bool newCoverage = takeNewCoverage();
    // A run that freed less than it took may have leaked: only then is the costly check worth it.
    const std::uint64_t took = allocations.mallocs.load() - mallocsBefore;
    const std::uint64_t gave = allocations.frees.load() - freesBefore;
    if (took > gave && __lsan_do_recoverable_leak_check() != 0) {
      writeArtifact("leak");
      // Not a return: LSan's check at exit would report the same leak again.
      std::_Exit(1);
    }
    running.startedMs = 0;
    ++runs_;
    return newCoverage;
  }

  std::uint64_t runs() const { return runs_; }
  std::size_t features() const { return features_; }

 private:
  std::array<std::uint8_t, mapSize> seen_{};
  std::size_t features_ = 0;
  std::uint64_t runs_ = 0;

  bool takeNewCoverage() {
    bool found = false;
    for (std::size_t i = 0; i < mapSize; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, &edges.hits[i], sizeof(word));
      if (word == 0) continue;
      for (std::size_t j = i; j < i + 8; ++j) {
        const std::uint8_t bucket = countBucket(edges.hits[j]);
        if ((bucket & ~seen_[j]) == 0) continue;
        seen_[j] |= bucket;
        ++features_;
        found = true;
      }
    }
    return found;
  }
};

// ---- mutations

class mutator {
 public:
  mutator(std::uint64_t seed, std::vector<std::string> dictionary, std::size_t maxLen)
      : rng_(seed), dictionary_(std::move(dictionary)), maxLen_(maxLen) {}

  // One to eight stacked mutations of `input`; `other` is a second corpus entry to splice with.
  std::string mutate(std::string input, const std::string& other) {
    const int rounds = 1 << below(4);
    for (int i = 0; i < rounds; ++i) mutateOnce(input, other);
    if (input.size() > maxLen_) input.resize(maxLen_);
    return input;
  }

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> dictionary_;
  std::size_t maxLen_;

  static constexpr std::array<std::uint8_t, 12> interesting{0x00, 0x01, 0x7f, 0x80, 0xff, '"',
                                                            '\\', '%',  '/',  '.',  '\r', '\n'};

  std::uint8_t randomByte() {
    if (below(2) == 0) return interesting[below(interesting.size())];
    return static_cast<std::uint8_t>(rng_());
  }

  void mutateOnce(std::string& s, const std::string& other) {
    switch (below(s.empty() ? 3 : 10)) {
      case 0:
        s.insert(below(s.size() + 1), 1 + below(4), static_cast<char>(randomByte()));
        return;
      case 1:
        insertToken(s);
        return;
      case 2:
        splice(s, other);
        return;
      case 3:
        s[below(s.size())] ^= static_cast<char>(1 << below(8));
        return;
      case 4:
        s[below(s.size())] = static_cast<char>(randomByte());
        return;
      case 5:
        s[below(s.size())] += static_cast<char>(static_cast<int>(below(17)) - 8);
        return;
      case 6:
        s.erase(below(s.size()), 1 + below(std::min<std::size_t>(s.size(), 16)));
        return;
      case 7:
        duplicateBlock(s);
        return;
      case 8:
        overwriteWithToken(s);
        return;
      default:
        insertPieceOf(s, other);
        return;
    }
  }

  void insertToken(std::string& s) {
    if (dictionary_.empty()) return;
    s.insert(below(s.size() + 1), dictionary_[below(dictionary_.size())]);
  }

  void overwriteWithToken(std::string& s) {
    if (dictionary_.empty()) return;
    const std::string& token = dictionary_[below(dictionary_.size())];
    const std::size_t at = below(s.size());
    s.replace(at, std::min(token.size(), s.size() - at), token);
  }

  void duplicateBlock(std::string& s) {
    const std::size_t from = below(s.size());
    const std::size_t length = 1 + below(std::min<std::size_t>(s.size() - from, 64));
    const std::string block = s.substr(from, length);
    s.insert(below(s.size() + 1), block);
  }

  // The head of this input, the tail of the other.
  void splice(std::string& s, const std::string& other) {
    s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
  }

  void insertPieceOf(std::string& s, const std::string& other) {
    if (other.empty()) return;
    const std::size_t from = below(other.size());
    const std::size_t length = 1 + below(std::min<std::size_t>(other.size() - from, 64));
    s.insert(below(s.size() + 1), other, from, length);
  }
};

// ---- the two modes

int replay(executor& exec, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    auto input = readFile(file);
    if (!input) {
      std::fprintf(stderr, "==driver== %s\n", input.error().c_str());
      return 2;
    }
    exec.run(*input);
    std::fprintf(stderr, "==driver== ran %s (%zu bytes)\n", file.c_str(), input->size());
  }
  return 0;
}

struct corpus {
  std::vector<std::string> entries;
  std::unordered_set<std::string> known;

  bool add(const std::string& input) {
    if (!known.insert(input).second) return false;
    entries.push_back(input);
    return true;
  }
};

void printStatus(const char* what, const executor& exec, const corpus& c,
                 clock_type::time_point start) {
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::fprintf(stderr, "==driver== %s #%llu features: %zu corpus: %zu exec/s: %.0f after %.0fs\n",
               what, static_cast<unsigned long long>(exec.runs()), exec.features(),
               c.entries.size(), seconds > 0 ? exec.runs() / seconds : 0.0, seconds);
}

int fuzz(executor& exec, const options& o, const std::vector<fs::path>& folders) {
  corpus c;
  std::size_t longest = 0;
  for (const fs::path& folder : folders) {
    auto inputs = readFolder(folder);
    if (!inputs) {
      std::fprintf(stderr, "==driver== %s\n", inputs.error().c_str());
      return 2;
    }
    for (std::string& input : *inputs) {
      longest = std::max(longest, input.size());
      c.add(input);
    }
  }
  if (c.entries.empty()) c.add("");
  auto dictionary = readDictionary(o.dict);
  if (!dictionary) {
    std::fprintf(stderr, "==driver== %s\n", dictionary.error().c_str());
    return 2;
  }
  const std::uint64_t seed = o.seed.value_or(std::random_device{}());
  std::fprintf(stderr, "==driver== seed: %llu (replay the same run with -seed=%llu)\n",
               static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  mutator m(seed, std::move(*dictionary), std::max(o.maxLen, longest));

  const auto start = clock_type::now();
  for (const std::string& input : c.entries) exec.run(input);
  printStatus("corpus ran:", exec, c, start);

  const auto deadline = start + std::chrono::seconds(o.maxTotalTime);
  auto nextStatus = start + std::chrono::seconds(10);
  for (std::uint64_t n = 0; o.runs == 0 || n < o.runs; ++n) {
    const auto now = clock_type::now();
    if (now >= deadline) break;
    if (now >= nextStatus) {
      printStatus("pulse", exec, c, start);
      nextStatus = now + std::chrono::seconds(10);
    }
    const std::string& base = c.entries[m.below(c.entries.size())];
    const std::string& other = c.entries[m.below(c.entries.size())];
    std::string candidate = m.mutate(base, other);
    if (exec.run(candidate) && c.add(candidate)) writeCorpusFile(folders.front(), candidate);
  }
  printStatus("done:", exec, c, start);
  return 0;
}

}  // namespace

// Defaults for a run started by hand. An abort (an uncaught exception, a broken invariant) is
// reported by ASan like any other crash, so its input is written too. UBSan's runtime is a
// library of its own that never calls ASan's death callback: it aborts instead, and so goes
// the same way.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1:detect_leaks=1";
}
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:abort_on_error=1";
}

// Where the linker put the executable's first byte. Edges are told apart by their offset from
// it, so the same seed makes the same choices whatever address the executable is loaded at.
extern "C" const char __executable_start;

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  std::uint8_t& hit = edges.hits[(pc ^ edges.previous) % mapSize];
  if (hit != 255) ++hit;
  edges.previous = pc >> 1;
}

int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "==driver== %s\nusage: %s [-max_total_time=S] [-runs=N] [-seed=N] "
                 "[-dict=FILE] [-max_len=N] [-timeout=S] [-artifact_prefix=P] DIR...|FILE...\n",
                 parsed.error().c_str(), argv[0]);
    return 2;
  }
  const options& o = *parsed;
  const std::size_t prefixLength = std::min(o.artifactPrefix.size(), running.prefix.size() - 1);
  std::memcpy(running.prefix.data(), o.artifactPrefix.data(), prefixLength);
  __sanitizer_set_death_callback(onSanitizerDeath);
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  const std::jthread watchdog = startWatchdog(o.timeout);

  std::vector<fs::path> folders;
  std::vector<fs::path> files;
  for (const std::string& input : o.inputs) {
    std::error_code ec;
    (fs::is_directory(input, ec) ? folders : files).emplace_back(input);
  }
  executor exec;
  if (!folders.empty() && !files.empty()) {
    std::fprintf(stderr, "==driver== give either corpus folders or input files, not both\n");
    return 2;
  }
  return folders.empty() ? replay(exec, files) : fuzz(exec, o, folders);
}
