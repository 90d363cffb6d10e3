#include "desk/rulesfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "lib/log.hpp"

namespace tarnwick {

namespace {

// Rules files are written by hand and small; a bound keeps a wrong path (a log, a device) from
// being read whole.
constexpr std::size_t largestRulesFile = 1 << 20;

// What a file may hold once each alias (*name) is counted as all it repeats. yaml-cpp shares the
// node an alias names, but each rule that names a text compiles and keeps a template of its own:
// a text aliased by thousands of rules took minutes and gigabytes. Without aliases the largest
// file holds no more text than this; and the values bound yaml-cpp's tree (some 500 bytes a
// value) to tens of megabytes.
constexpr std::size_t largestValueCount = 100'000;
constexpr std::size_t largestTextBytes = largestRulesFile;

// How many values (keys, texts, lists, mappings) and bytes of text a document holds, each alias
// counted as what it names, from the parser's events: nothing is built or repeated to count it.
class documentSize final : public YAML::EventHandler {
 public:
  struct totals {
    std::size_t values = 0;
    std::size_t textBytes = 0;
  };

  // Past a limit a count stops growing: aliases of aliases double it at each step.
  totals whole() const { return open_.front().second; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { done(anchor, {1, 0}); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { add(repeatedBy(anchor)); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    done(anchor, {1, value.size()});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({anchor, {1, 0}});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({anchor, {1, 0}});
  }
  void OnMapEnd() override { close(); }

 private:
  static totals sum(totals a, totals b) {
    return {std::min(a.values + b.values, largestValueCount + 1),
            std::min(a.textBytes + b.textBytes, largestTextBytes + 1)};
  }
  void add(totals t) { open_.back().second = sum(open_.back().second, t); }
  void done(YAML::anchor_t anchor, totals t) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = t;
    add(t);
  }
  void close() {
    const auto [anchor, t] = open_.back();
    open_.pop_back();
    done(anchor, t);
  }
  totals repeatedBy(YAML::anchor_t anchor) const {
    const auto known = anchors_.find(anchor);
    if (known != anchors_.end()) return known->second;
    // An alias inside the node it names repeats it without end.
    return {largestValueCount + 1, largestTextBytes + 1};
  }

  std::vector<std::pair<YAML::anchor_t, totals>> open_{{YAML::NullAnchor, {}}};
  std::unordered_map<YAML::anchor_t, totals> anchors_;
};

std::optional<std::string> tooLarge(const documentSize::totals& size, std::string_view path) {
  constexpr std::string_view aliases = "with each alias (*name) counted as all it repeats";
  if (size.values > largestValueCount) {
    return fmt::format("{}: more than {} keys and values, {}", log::value(path), largestValueCount,
                       aliases);
  }
  if (size.textBytes > largestTextBytes) {
    return fmt::format("{}: more than {} bytes of text, {}", log::value(path), largestTextBytes,
                       aliases);
  }
  return std::nullopt;
}

std::expected<YAML::Node, std::string> parsed(std::string_view text, std::string_view path) {
  try {
    // Sized from the parser's events first, so that nothing past the limits is ever built.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    documentSize size;
    parser.HandleNextDocument(size);
    if (auto refused = tooLarge(size.whole(), path)) return std::unexpected(*refused);
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(
        fmt::format("{}:{}: does not parse: {}", log::value(path), e.mark.line + 1, e.msg));
  }
}

struct reader {
  std::string_view path;
  std::string error{};
  YAML::Mark keyAt{};  // where the key of the entry being read is

  bool failAt(const YAML::Mark& at, std::string_view key, std::string_view what) {
    error = fmt::format("{}:{}: {}: {}", log::value(path), std::max(at.line, 0) + 1, key, what);
    return false;
  }
  bool fail(const YAML::Node& at, std::string_view key, std::string_view what) {
    return failAt(at.Mark(), key, what);
  }
  // An error in the key itself: one not known, say.
  bool failKey(std::string_view key, std::string_view what) { return failAt(keyAt, key, what); }

  // The entries of a mapping, each key a text met once; `each` takes the key's name, the key
  // node and the value.
  template <typename F>
  bool entries(const YAML::Node& map, std::string_view key, F each) {
    if (!map.IsMap()) return fail(map, key, "must be a mapping (key: value, ...)");
    std::set<std::string> seen;
    for (const auto& entry : map) {
      const YAML::Node name = entry.first;
      const YAML::Node value = entry.second;
      if (!name.IsScalar()) return fail(name, key, "a key must be a text");
      const std::string& text = name.Scalar();
      const std::string path = key.empty() ? text : fmt::format("{}.{}", key, text);
      keyAt = name.Mark();
      if (!seen.insert(text).second) return failKey(path, "given twice");
      if (!each(text, path, value)) return false;
    }
    return true;
  }

  bool text(const YAML::Node& value, std::string_view key, std::string& out) {
    if (!value.IsScalar()) return fail(value, key, "must be a text");
    out = value.Scalar();
    return true;
  }

  bool templateOf(const YAML::Node& value, std::string_view key, textKind kind,
                  std::optional<ticketTemplate>& out) {
    std::string source;
    if (!text(value, key, source)) return false;
    auto compiled = ticketTemplate::compile(std::move(source), kind);
    if (!compiled) return fail(value, key, log::value(compiled.error()));
    out = std::move(*compiled);
    return true;
  }

  std::optional<textKind> textKeyed(std::string_view name) {
    if (name == "title") return textKind::title;
    if (name == "text") return textKind::text;
    if (name == "note") return textKind::note;
    return std::nullopt;
  }

  std::optional<ticketTemplate>& textSlot(ticketTexts& texts, textKind kind) {
    switch (kind) {
      case textKind::title:
        return texts.title;
      case textKind::text:
        return texts.text;
      case textKind::note:
        break;
    }
    return texts.note;
  }

  bool defaults(const YAML::Node& node, ticketRules& rules) {
    ticketTexts texts;
    const bool read = entries(
        node, "defaults",
        [&](const std::string& name, const std::string& key, const YAML::Node& value) {
          const auto kind = textKeyed(name);
          if (!kind) {
            return failKey(key,
                           "unknown key (defaults: holds the texts title, text and note; routing "
                           "defaults come from the GLPI_* environment variables)");
          }
          return templateOf(value, key, *kind, textSlot(texts, *kind));
        });
    if (!read) return false;
    if (texts.title) rules.title = std::move(*texts.title);
    if (texts.text) rules.text = std::move(*texts.text);
    if (texts.note) rules.note = std::move(*texts.note);
    return true;
  }

  bool match(const YAML::Node& node, const std::string& key, ruleMatch& m) {
    return entries(
        node, key, [&](const std::string& name, const std::string& path, const YAML::Node& value) {
          std::string given;
          if (name != "tag" && name != "name" && name != "group" && name != "type") {
            return failKey(path, "unknown matcher (tag, name, group or type)");
          }
          if (!text(value, path, given)) return false;
          if (given.empty()) return fail(value, path, "must not be empty");
          if (name == "tag") {
            const std::size_t equals = given.find('=');
            m.tag = given.substr(0, equals);
            if (equals != given.npos) m.tagValue = given.substr(equals + 1);
            if (m.tag->empty())
              return fail(value, path, "names no tag (write \"name\" or \"name=value\")");
          } else if (name == "name") {
            m.name = given;
          } else if (name == "group") {
            m.group = given;
          } else {
            m.type = given;
          }
          return true;
        });
  }

  bool set(const YAML::Node& node, const std::string& key, routingRule& rule) {
    return entries(
        node, key, [&](const std::string& name, const std::string& path, const YAML::Node& value) {
          if (const auto kind = textKeyed(name)) {
            return templateOf(value, path, *kind, textSlot(rule.texts, *kind));
          }
          const routingField* field = routingFieldKeyed(name);
          if (field == nullptr) {
            return failKey(
                path,
                "unknown field (entity, category, urgency, impact, request_type, requester, "
                "user, group, observer_group, title, text or note)");
          }
          std::string given;
          if (!text(value, path, given)) return false;
          ruleValue v{.field = field, .value = 0, .fromTag = {}};
          constexpr std::string_view tagPrefix = "tag:";
          if (given.starts_with(tagPrefix)) {
            v.fromTag = given.substr(tagPrefix.size());
            if (v.fromTag.empty()) return fail(value, path, "\"tag:\" names no tag");
          } else if (const auto n = routingValue(*field, given)) {
            v.value = *n;
          } else {
            return fail(value, path,
                        fmt::format("\"{}\" is not {} (or tag:NAME)", log::value(given),
                                    routingRange(*field)));
          }
          rule.set.push_back(std::move(v));
          return true;
        });
  }

  bool rule(const YAML::Node& node, std::size_t number, ticketRules& rules) {
    routingRule r;
    r.label = fmt::format("rule {} (line {})", number, node.Mark().line + 1);
    const std::string key = fmt::format("rule {}", number);
    const bool read = entries(
        node, key, [&](const std::string& name, const std::string& path, const YAML::Node& value) {
          if (name == "match") return match(value, path, r.match);
          if (name == "set") return set(value, path, r);
          if (name == "name") {
            std::string given;
            if (!text(value, path, given)) return false;
            if (given.empty()) return fail(value, path, "must not be empty");
            r.label = fmt::format("rule \"{}\"", log::value(given));
            return true;
          }
          return failKey(path, "unknown key (match, set or name)");
        });
    if (!read) return false;
    rules.rules.push_back(std::move(r));
    return true;
  }

  bool file(const YAML::Node& top, ticketRules& rules) {
    if (!top.IsMap()) return fail(top, "the file", "must be a mapping with rules: and defaults:");
    return entries(top, "",
                   [&](const std::string& name, const std::string& key, const YAML::Node& value) {
                     if (name == "defaults") return defaults(value, rules);
                     if (name != "rules") return failKey(key, "unknown key (rules or defaults)");
                     if (value.IsNull()) return true;
                     if (!value.IsSequence())
                       return fail(value, key, "must be a list of rules (- match: ...)");
                     std::size_t number = 0;
                     for (const YAML::Node& r : value) {
                       if (!rule(r, ++number, rules)) return false;
                     }
                     return true;
                   });
  }
};

// A file descriptor, closed when it goes.
struct heldFile {
  int fd;
  explicit heldFile(int opened) : fd(opened) {}
  heldFile(const heldFile&) = delete;
  heldFile& operator=(const heldFile&) = delete;
  ~heldFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

std::string cannotRead(std::string_view path) {
  return fmt::format("{}: cannot be read: {}", log::value(path), std::strerror(errno));
}

std::expected<std::string, std::string> rulesText(const std::string& path) {
  // Opened without blocking, so that a FIFO is refused at once rather than waited on for a
  // writer; what is not a regular file is refused before anything is read from it.
  const heldFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat status {};
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0) return std::unexpected(cannotRead(path));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(
        fmt::format("{}: is {}, not a file", log::value(path), kindOf(status.st_mode)));
  }
  std::string text(largestRulesFile + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannotRead(path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.size() > largestRulesFile) {
    return std::unexpected(fmt::format("{}: larger than {} bytes: is it the rules file?",
                                       log::value(path), largestRulesFile));
  }
  return text;
}

}  // namespace

std::expected<void, std::string> readRules(std::string_view text, std::string_view path,
                                           ticketRules& rules) {
  const auto top = parsed(text, path);
  if (!top) return std::unexpected(top.error());
  reader r{.path = path};
  ticketRules read = rules;
  if (!r.file(*top, read)) return std::unexpected(r.error);
  rules = std::move(read);
  return {};
}

std::expected<void, std::string> readRulesFile(const std::string& path, ticketRules& rules) {
  auto text = rulesText(path);
  if (!text) return std::unexpected(text.error());
  return readRules(*text, path, rules);
}

}  // namespace tarnwick
