#include "desk/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desk/tickettitle.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace tarnwick {

namespace {

std::size_t characterLength(std::string_view s) {
  return std::max<std::size_t>(1, utf8::wellFormedLength(s));
}

const std::string* tagValue(const kumaWebhook& event, std::string_view name) {
  for (const auto& [tag, value] : event.Monitor.Tags)
    if (tag == name) return &value;
  return nullptr;
}

const ticketTemplate& chosen(const std::optional<ticketTemplate>& own,
                             const ticketTemplate& fallback) {
  return own ? *own : fallback;
}

// A line saying that a text was cut, when it was.
void noteCut(std::vector<std::string>& problems, std::string_view what, const kumaWebhook& event,
             const renderedText& rendered) {
  if (!rendered.fieldsCutTo) return;
  problems.push_back(fmt::format(
      "{} of {}: would be longer than {} bytes, so each field is cut to at most {} bytes", what,
      log::value(event.Monitor.Name), largestRenderedText, *rendered.fieldsCutTo));
}

}  // namespace

bool globMatches(std::string_view glob, std::string_view text) {
  // The usual backtracking walk: on a mismatch, the last * takes one more character.
  std::size_t g = 0;
  std::size_t t = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = {++g, t};
    } else if (g < glob.size() && glob[g] == '?') {
      ++g;
      t += characterLength(text.substr(t));
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star) {
      g = star->first;
      t = star->second += characterLength(text.substr(star->second));
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

bool ruleMatch::holds(const kumaWebhook& e) const {
  if (tag) {
    const bool tagged = std::ranges::any_of(e.Monitor.Tags, [&](const auto& t) {
      return t.first == *tag && (!tagValue || t.second == *tagValue);
    });
    if (!tagged) return false;
  }
  if (name && !globMatches(*name, e.Monitor.Name)) return false;
  if (group && !e.Monitor.PathName.starts_with(*group)) return false;
  if (type && e.Monitor.Type != *type) return false;
  return true;
}

ticketRules ticketRules::builtIn(ticketRouting defaults, std::string statusURL,
                                 std::string_view note) {
  return ticketRules{
      .defaults = std::move(defaults),
      .title = ticketTemplate::compile(std::string(defaultTitle), textKind::title).value(),
      .text = ticketTemplate::compile(std::string(defaultText), textKind::text).value(),
      .note = ticketTemplate::compile(std::string(note), textKind::note).value(),
      .statusURL = std::move(statusURL),
      .rules = {}};
}

const routingRule* ticketRules::ruleFor(const kumaWebhook& event) const {
  for (const routingRule& r : rules)
    if (r.match.holds(event)) return &r;
  return nullptr;
}

std::string ticketRules::titleFor(const kumaWebhook& event) const {
  const routingRule* rule = ruleFor(event);
  const ticketTemplate& t = rule ? chosen(rule->texts.title, title) : title;
  return fittedTitle(t.render({.event = &event, .statusURL = statusURL, .outage = nullptr}).text);
}

ticketNote ticketRules::noteFor(const kumaWebhook& up,
                                const std::optional<outageStart>& outage) const {
  const routingRule* rule = ruleFor(up);
  const ticketTemplate& t = rule ? chosen(rule->texts.note, note) : note;
  renderedText rendered =
      t.render({.event = &up, .statusURL = statusURL, .outage = outage ? &*outage : nullptr});
  ticketNote n{.text = std::move(rendered.text), .problems = {}};
  noteCut(n.problems, "note", up, rendered);
  return n;
}

ticketPlan ticketRules::plan(const kumaWebhook& down) const {
  ticketPlan p;
  p.rule = ruleFor(down);
  const textFields fields{.event = &down, .statusURL = statusURL, .outage = nullptr};
  const ticketTexts none{};
  const ticketTexts& own = p.rule ? p.rule->texts : none;
  renderedText renderedTitle = chosen(own.title, title).render(fields);
  renderedText renderedText = chosen(own.text, text).render(fields);
  noteCut(p.problems, "title", down, renderedTitle);
  noteCut(p.problems, "text", down, renderedText);
  p.title = fittedTitle(std::move(renderedTitle.text));
  p.text = std::move(renderedText.text);

  for (const routingField& field : routingFields()) {
    std::optional<std::int64_t> value;
    for (const auto& [member, id] : defaults.members)
      if (member == field.member) value = id;
    const ruleValue* set = nullptr;
    if (p.rule) {
      for (const ruleValue& v : p.rule->set)
        if (v.field == &field) set = &v;
    }
    if (set && set->fromTag.empty()) {
      value = set->value;
    } else if (set) {
      const std::string* tagged = tagValue(down, set->fromTag);
      const auto fromTag = tagged ? routingValue(field, *tagged) : std::nullopt;
      if (fromTag) {
        value = fromTag;
      } else {
        p.problems.push_back(fmt::format(
            "{}: {} of {}: {}, so {}", p.rule->label, field.key, log::value(down.Monitor.Name),
            tagged ? fmt::format("tag {} is \"{}\", not {}", log::value(set->fromTag),
                                 log::value(*tagged), routingRange(field))
                   : fmt::format("no tag {}", log::value(set->fromTag)),
            value ? fmt::format("{} applies", field.variable)
                  : fmt::format("it is left to GLPI ({} is not set)", field.variable)));
      }
    }
    if (value) p.routing.members.emplace_back(field.member, *value);
  }
  return p;
}

}  // namespace tarnwick
