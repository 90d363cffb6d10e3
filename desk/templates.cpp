#include "desk/templates.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace tarnwick {

namespace {

namespace mustache = kainjow::mustache;

struct fieldName {
  std::string_view name;
  bool inTitle;  // stays the same from one event of a monitor to the next
  bool noteOnly;
};

constexpr fieldName fieldNames[] = {
    {"name", true, false},         {"type", true, false},          {"url", true, false},
    {"hostname", true, false},     {"group", true, false},         {"status_url", true, false},
    {"status", false, false},      {"msg", false, false},          {"check_msg", false, false},
    {"time", false, false},        {"local_time", false, false},   {"timezone", false, false},
    {"outage_start", false, true}, {"outage_length", false, true},
};
constexpr std::string_view tagPrefix = "tags.";

std::string fieldList(textKind kind) {
  std::string out;
  for (const fieldName& f : fieldNames) {
    if ((kind == textKind::title && !f.inTitle) || (kind != textKind::note && f.noteOnly)) continue;
    out += std::string(out.empty() ? "" : ", ") + std::string(f.name);
  }
  return out + ", tags.NAME";
}

std::string_view kindName(textKind kind) {
  switch (kind) {
    case textKind::title:
      return "title";
    case textKind::text:
      return "text";
    case textKind::note:
      return "note";
  }
  return "";
}

std::expected<void, std::string> checkName(std::string_view name, textKind kind, int depth) {
  if (name == ".") {
    if (depth > 0) return {};
    return std::unexpected(std::string("{{.}} outside a section"));
  }
  if (name.starts_with(tagPrefix) && name.size() > tagPrefix.size()) return {};
  for (const fieldName& f : fieldNames) {
    if (f.name != name) continue;
    if (kind == textKind::title && !f.inTitle) {
      return std::unexpected(fmt::format(
          "field \"{}\" changes from one event to the next, and the title must not: it is how "
          "tarnwick finds the monitor's ticket",
          name));
    }
    if (kind != textKind::note && f.noteOnly) {
      return std::unexpected(fmt::format("field \"{}\" is only known to a recovery note", name));
    }
    return {};
  }
  return std::unexpected(fmt::format("unknown field \"{}\" (a {} may use: {})", name,
                                     kindName(kind), fieldList(kind)));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a template's tags say: whether it names the monitor, and what it writes.
struct tagSummary {
  bool namesMonitor = false;
  std::map<std::string, std::size_t, std::less<>> written;
};

// Every tag of the template, checked: the fields it names, how deep its sections nest, and
// nothing this system does not do (partials, other delimiters). Unbalanced sections are left to
// the Mustache parser.
std::expected<tagSummary, std::string> checkTags(std::string_view source, textKind kind) {
  tagSummary summary;
  std::vector<std::string_view> sections;  // open around the tag
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = source.find("{{", at);
    if (open == source.npos) return summary;
    const bool triple = source.substr(open, 3) == "{{{";
    const std::string_view closer = triple ? "}}}" : "}}";
    const std::size_t body = open + (triple ? 3 : 2);
    const std::size_t close = source.find(closer, body);
    if (close == source.npos) return std::unexpected(std::string("a tag \"{{\" is not closed"));
    at = close + closer.size();
    std::string_view tag = trimmed(source.substr(body, close - body));
    char sigil = triple ? '&' : (tag.empty() ? ' ' : tag.front());
    if (std::string_view("!#^/&>=").contains(sigil) && !triple) tag = trimmed(tag.substr(1));
    switch (sigil) {
      case '!':
        continue;
      case '>':
        return std::unexpected(fmt::format("partials such as {{{{>{}}}}} are not supported", tag));
      case '=':
        return std::unexpected(std::string("changing the delimiters is not supported"));
      case '/':
        if (!sections.empty()) sections.pop_back();
        continue;
      default:
        break;
    }
    const int depth = static_cast<int>(sections.size());
    if (auto ok = checkName(tag, kind, depth); !ok) return std::unexpected(ok.error());
    if (sigil == '#' || sigil == '^') {
      if (depth == deepestSections) {
        return std::unexpected(fmt::format("sections nest more than {} deep", deepestSections));
      }
      sections.push_back(tag);
      continue;
    }
    if (tag == "name") summary.namesMonitor = true;
    if (tag != ".") {
      ++summary.written[std::string(tag)];
      continue;
    }
    // {{.}} writes the value of one of the sections around it.
    for (const std::string_view section : sections) ++summary.written[std::string(section)];
  }
}

mustache::mustache parsed(const std::string& source) {
  mustache::mustache m{source};
  // Plain text: GLPI encodes what it stores, and a title must be the name as Kuma sent it.
  m.set_custom_escape([](const std::string& s) { return s; });
  return m;
}

// "2026-03-14 09:26:53.589" (Kuma's UTC time) as seconds since 1970.
std::optional<std::int64_t> kumaSeconds(std::string_view text) {
  std::array<int, 6> parts{};
  constexpr std::array<char, 6> after = {'-', '-', ' ', ':', ':', '.'};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), parts[i]);
    if (ec != std::errc()) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    if (at < text.size() && text[at] == after[i]) {
      ++at;
    } else if (!(i == 5 && at == text.size())) {
      return std::nullopt;
    }
  }
  std::tm tm{};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  tm.tm_hour = parts[3];
  tm.tm_min = parts[4];
  tm.tm_sec = parts[5];
  return static_cast<std::int64_t>(timegm(&tm));
}

// The event's fields by the names a template gives them ("tags.NAME" for a tag), each once.
using fieldValues = std::unordered_map<std::string, std::string>;

fieldValues valuesOf(const textFields& f) {
  const kumaWebhook& e = *f.event;
  fieldValues v = {{"name", e.Monitor.Name},
                   {"type", e.Monitor.Type},
                   {"url", e.Monitor.URL},
                   {"hostname", e.Monitor.Hostname},
                   {"group", e.Monitor.PathName},
                   {"status_url", std::string(f.statusURL)},
                   {"status", std::to_string(e.Heartbeat.Status)},
                   {"msg", e.Msg},
                   {"check_msg", e.Heartbeat.Msg},
                   {"time", e.Heartbeat.Time},
                   {"local_time", e.Heartbeat.LocalDateTime},
                   {"timezone", e.Heartbeat.Timezone}};
  for (const auto& [name, value] : e.Monitor.Tags) {
    // A tag given twice: the first counts.
    if (!name.empty()) v.emplace(std::string(tagPrefix) + name, value);
  }
  if (f.outage != nullptr) {
    v.emplace("outage_start", f.outage->kumaTime);
    const auto began = kumaSeconds(f.outage->kumaTime);
    const auto ended = kumaSeconds(e.Heartbeat.Time);
    if (began && ended && *ended >= *began) {
      v.emplace("outage_length", outageLength(std::chrono::seconds(*ended - *began)));
    }
  }
  return v;
}

mustache::data dataOf(const fieldValues& values) {
  mustache::data d;
  mustache::data tags;
  for (const auto& [name, value] : values) {
    if (name.starts_with(tagPrefix)) {
      // A tag without a value is still there.
      tags.set(name.substr(tagPrefix.size()), value);
    } else if (!value.empty()) {
      // An empty field is left out, so that a section on it reads as false.
      d.set(name, value);
    }
  }
  d.set("tags", tags);
  return d;
}

// The most a rendering writes when no field is longer than `longest`: the template's own text,
// and each field as many times as the template may write it. A section writes what it holds at
// most once: every field is a text, none a list.
std::size_t renderBound(std::size_t sourceSize, const ticketTemplate::writtenFields& written,
                        const fieldValues& values, std::size_t longest) {
  std::size_t bound = sourceSize;
  for (const auto& [name, times] : written) {
    const auto value = values.find(name);
    if (value != values.end()) bound += times * std::min(value->second.size(), longest);
  }
  return bound;
}

// The length to cut longer fields to so that the rendering stays within largestRenderedText,
// as long as it can be; nothing when every field fits whole.
std::optional<std::size_t> cutLength(std::size_t sourceSize,
                                     const ticketTemplate::writtenFields& written,
                                     const fieldValues& values) {
  const auto fits = [&](std::size_t longest) {
    return renderBound(sourceSize, written, values, longest) <= largestRenderedText;
  };
  if (fits(std::numeric_limits<std::size_t>::max())) return std::nullopt;
  // fits(0) holds: a template is shorter than a rendering may be.
  std::size_t low = 0;
  std::size_t high = largestRenderedText;
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (fits(middle)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// `text` in at most `bytes` bytes, cut between characters and marked when there is room.
std::string cutText(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  const std::size_t room = bytes >= log::cutMarker.size() ? bytes - log::cutMarker.size() : bytes;
  std::size_t kept = 0;
  while (kept < text.size()) {
    const std::size_t next =
        kept +
        std::max<std::size_t>(1, utf8::wellFormedLength(std::string_view(text).substr(kept)));
    if (next > room) break;
    kept = next;
  }
  std::string out = text.substr(0, kept);
  if (room < bytes) out += log::cutMarker;
  return out;
}

}  // namespace

std::string outageLength(std::chrono::seconds length) {
  const auto total = length.count();
  const auto hours = total / 3600;
  const auto minutes = total % 3600 / 60;
  const auto seconds = total % 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::expected<ticketTemplate, std::string> ticketTemplate::compile(std::string source,
                                                                   textKind kind) {
  if (source.size() > largestTemplate) {
    return std::unexpected(fmt::format("longer than {} bytes", largestTemplate));
  }
  auto checked = checkTags(source, kind);
  if (!checked) return std::unexpected(checked.error());
  if (kind == textKind::title && !checked->namesMonitor) {
    return std::unexpected(std::string(
        "a title must name the monitor ({{name}}): it is how tarnwick finds the monitor's ticket"));
  }
  const mustache::mustache m = parsed(source);
  if (!m.is_valid()) return std::unexpected(m.error_message());
  return ticketTemplate(std::move(source),
                        writtenFields(checked->written.begin(), checked->written.end()));
}

renderedText ticketTemplate::render(const textFields& fields) const {
  fieldValues values = valuesOf(fields);
  // Cut before rendering: Mustache builds each line whole before it hands it on.
  const auto cut = cutLength(source_.size(), written_, values);
  if (cut) {
    for (auto& [name, value] : values) value = cutText(value, *cut);
  }
  // Parsed for each rendering: a Mustache object is not safe to share between threads, and a
  // ticket's texts are made rarely.
  mustache::mustache m = parsed(source_);
  return {.text = m.render(dataOf(values)), .fieldsCutTo = cut};
}

}  // namespace tarnwick
