/*
 * Turns Mustache sources into checked templates and fills them from an event.
 * ticketTemplate::compile first scans the tags itself, for field names and for forms that are not
 * supported, then lets the Mustache library judge the syntax; a source that passes both is kept as
 * text, not as a parsed object. ticketTemplate::render parses that text again and fills it with
 * the values dataOf collects. The scan and dataOf share no code, so the names one accepts and the
 * keys the other sets have to be kept in step by hand.
 */
#include "cmd/bridge/templates.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

namespace tarnwick {

namespace {

namespace mustache = kainjow::mustache;

struct fieldName {
  std::string_view name;
  bool inTitle;  // stays the same from one event of a monitor to the next
  // These fields come from the outage start, so a title or a text that names one is refused at
  // compile.
  bool noteOnly;
};

// A field added here also needs a line in dataOf, or templates naming it compile and then render
// nothing in its place.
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

// `depth` is the number of sections open around the tag. "{{.}}" stands for the current section's
// value, so it needs at least one.
std::expected<void, std::string> checkName(std::string_view name, textKind kind, int depth) {
  if (name == ".") {
    if (depth > 0) return {};
    return std::unexpected(std::string("{{.}} outside a section"));
  }
  // Tag names are chosen in Kuma, so none can be called unknown here and every kind may use them,
  // titles included. A bare "tags." has no name after the prefix and falls through to the unknown
  // field error.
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

// Every tag of the template, checked: the fields it names, and nothing this system does not do
// (partials, other delimiters). Unbalanced sections are left to the Mustache parser.
std::expected<bool, std::string> checkTags(std::string_view source, textKind kind) {
  bool namesMonitor = false;
  int depth = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = source.find("{{", at);
    if (open == source.npos) return namesMonitor;
    // Three braces must be told apart first: searching "{{{msg}}}" for "}}" would stop one brace
    // early.
    const bool triple = source.substr(open, 3) == "{{{";
    const std::string_view closer = triple ? "}}}" : "}}";
    const std::size_t body = open + (triple ? 3 : 2);
    const std::size_t close = source.find(closer, body);
    if (close == source.npos) return std::unexpected(std::string("a tag \"{{\" is not closed"));
    // Moved past the tag before it is looked at, so each `continue` below goes on with the next
    // tag.
    at = close + closer.size();
    std::string_view tag = trimmed(source.substr(body, close - body));
    // A triple tag counts as '&', the other way to write a value unescaped. An empty tag gets a
    // blank, since front() needs a character, and is then refused by checkName as an unknown
    // field.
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
        --depth;
        continue;
      default:
        break;
    }
    if (auto ok = checkName(tag, kind, depth); !ok) return std::unexpected(ok.error());
    // A section on the name tests it without writing it, so "{{#name}}down{{/name}}" alone does
    // not make a title name its monitor.
    if (tag == "name" && sigil != '#' && sigil != '^') namesMonitor = true;
    // Raised after the check, so a section's own name is judged by what surrounds it: in
    // "{{#msg}}{{.}}{{/msg}}" msg is checked at depth 0 and the dot at depth 1.
    if (sigil == '#' || sigil == '^') ++depth;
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
  // The separator expected after each number. The last number may also end the text, so the
  // fraction is optional; when present it is not read, and 53.589 counts as 53.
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
  // tm counts years from 1900 and months from 0, so 2026 and 3 become 126 and 2. timegm reads the
  // result as UTC, where mktime would apply the machine's own time zone.
  std::tm tm{};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  tm.tm_hour = parts[3];
  tm.tm_min = parts[4];
  tm.tm_sec = parts[5];
  return static_cast<std::int64_t>(timegm(&tm));
}

void setText(mustache::data& d, const std::string& name, const std::string& value) {
  // An empty field is left out, so that a section on it reads as false.
  if (!value.empty()) d.set(name, value);
}

// `f.event` must be set, as it is read without a check; `f.outage` may be null, which leaves both
// outage fields out.
mustache::data dataOf(const textFields& f) {
  const kumaWebhook& e = *f.event;
  mustache::data d;
  setText(d, "name", e.Monitor.Name);
  setText(d, "type", e.Monitor.Type);
  setText(d, "url", e.Monitor.URL);
  setText(d, "hostname", e.Monitor.Hostname);
  setText(d, "group", e.Monitor.PathName);
  setText(d, "status_url", std::string(f.statusURL));
  // Set without setText because a number is never empty: a status of 0 is still written as "0".
  d.set("status", std::to_string(e.Heartbeat.Status));
  setText(d, "msg", e.Msg);
  setText(d, "check_msg", e.Heartbeat.Msg);
  setText(d, "time", e.Heartbeat.Time);
  setText(d, "local_time", e.Heartbeat.LocalDateTime);
  setText(d, "timezone", e.Heartbeat.Timezone);
  // Kept in an object of their own, so that "tags.NAME" finds a tag and a tag called "name" cannot
  // replace the monitor's name.
  mustache::data tags;
  for (const auto& [name, value] : e.Monitor.Tags) {
    // A tag given twice: the first counts. A tag without a value is still there.
    if (!name.empty() && tags.get(name) == nullptr) tags.set(name, value);
  }
  d.set("tags", tags);
  if (f.outage != nullptr) {
    setText(d, "outage_start", f.outage->kumaTime);
    const auto began = kumaSeconds(f.outage->kumaTime);
    const auto ended = kumaSeconds(e.Heartbeat.Time);
    // The length is left out when either time cannot be read or the event's time lies before the
    // start; outage_start can still be there without it. From 09:26:53 to 10:27:03 is 3610
    // seconds, shown as "1h0m10s".
    if (began && ended && *ended >= *began) {
      d.set("outage_length", outageLength(std::chrono::seconds(*ended - *began)));
    }
  }
  return d;
}

}  // namespace

// Hours are the largest unit and are not split into days: 90000 seconds give "25h0m0s". Leading
// zero units are dropped, later ones are kept.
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
  const auto checked = checkTags(source, kind);
  if (!checked) return std::unexpected(checked.error());
  // `checked` itself tells whether the scan passed; the bool inside it tells whether a tag writes
  // the monitor's name.
  if (kind == textKind::title && !*checked) {
    return std::unexpected(std::string(
        "a title must name the monitor ({{name}}): it is how tarnwick finds the monitor's ticket"));
  }
  // Parsed just for its verdict on the syntax, such as a section left open, and dropped
  // afterwards. It has to come before the source is moved into the result.
  const mustache::mustache m = parsed(source);
  if (!m.is_valid()) return std::unexpected(m.error_message());
  return ticketTemplate(std::move(source));
}

std::string ticketTemplate::render(const textFields& fields) const {
  // Parsed for each rendering: a Mustache object is not safe to share between threads, and a
  // ticket's texts are made rarely.
  mustache::mustache m = parsed(source_);
  return m.render(dataOf(fields));
}

}  // namespace tarnwick
