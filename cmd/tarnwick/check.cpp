#include "cmd/tarnwick/check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "glpi/glpisession.hpp"
#include "glpi/glpitickets.hpp"
#include "lib/jsonread.hpp"
#include "lib/log.hpp"

namespace tarnwick {

namespace {

// A payload file is one webhook body; Kuma's are a few KiB.
constexpr std::size_t largestPayload = 1 << 20;

// An id the settings give a routing field, and where: a variable, or a rule.
struct idUse {
  const routingField* field;
  std::int64_t id;
  std::string where;
};

// What GLPI says of an item, as far as a ticket can use it. Flags GLPI does not send count as
// set.
struct itemFacts {
  std::string name;
  std::int64_t isIncident = 1;
  std::int64_t isActive = 1;
  std::int64_t isDeleted = 0;
  std::int64_t isAssign = 1;
  std::int64_t isWatcher = 1;
  std::int64_t isTicketHeader = 1;
};

class checker {
 public:
  checker(const settings& s, std::ostream& out)
      : settings_(s),
        out_(out),
        session_(s.glpi.url, s.glpi.appToken, s.glpi.userToken, glpiClientOptions(s.glpi.insecure)),
        tickets_(session_) {}

  int run(const std::optional<std::string>& payloadFile) {
    out_ << fmt::format("GLPI: {}\n", log::value(settings_.glpi.url));
    if (auto session = session_.ensureSession(); !session) {
      problem(fmt::format("GLPI: {}", log::value(session.error().text)));
      return finish();
    }
    out_ << fmt::format("rules: {}\n", settings_.rulesFile.empty()
                                           ? std::string("none (BRIDGE_RULES is not set)")
                                           : fmt::format("{} from {}", settings_.rules.rules.size(),
                                                         log::value(settings_.rulesFile)));
    for (const idUse& use : uses()) checkUse(use);
    if (payloadFile) showTicket(*payloadFile);
    session_.endSession();
    return finish();
  }

 private:
  std::vector<idUse> uses() const {
    std::vector<idUse> out;
    for (const auto& [member, id] : settings_.rules.defaults.members) {
      const routingField* field = routingFieldOfMember(member);
      out.push_back({field, id, std::string(field->variable)});
    }
    for (const routingRule& rule : settings_.rules.rules) {
      for (const ruleValue& v : rule.set) {
        if (v.fromTag.empty()) out.push_back({v.field, v.value, rule.label});
      }
    }
    return out;
  }

  void checkUse(const idUse& use) {
    if (use.field->itemtype.empty()) return;  // a level, checked when it was read
    const std::string named = fmt::format("{} {} ({})", use.field->key, use.id, use.where);
    const auto facts = factsOf(*use.field, use.id);
    if (!facts) return problem(fmt::format("{}: {}", named, facts.error()));
    if (auto unusable = whyUnusable(*use.field, *facts)) {
      return problem(fmt::format("{} \"{}\": {}", named, log::value(facts->name), *unusable));
    }
    out_ << fmt::format("{}: {} \"{}\"\n", named, use.field->itemtype, log::value(facts->name));
  }

  std::expected<itemFacts, std::string> factsOf(const routingField& field, std::int64_t id) {
    const std::string key = fmt::format("{}/{}", field.itemtype, id);
    if (const auto known = read_.find(key); known != read_.end()) return known->second;
    auto result = readFacts(field.itemtype, id);
    read_.emplace(key, result);
    return result;
  }

  std::expected<itemFacts, std::string> readFacts(std::string_view itemtype, std::int64_t id) {
    auto body = tickets_.readItem(itemtype, id);
    if (!body) return std::unexpected(log::value(body.error().text));
    if (!*body) {
      return std::unexpected(
          fmt::format("GLPI has no {} {} that the API user can see", itemtype, id));
    }
    itemFacts f;
    const json::member fields[] = {{"name", &f.name},
                                   {"is_incident", &f.isIncident},
                                   {"is_active", &f.isActive},
                                   {"is_deleted", &f.isDeleted},
                                   {"is_assign", &f.isAssign},
                                   {"is_watcher", &f.isWatcher},
                                   {"is_ticketheader", &f.isTicketHeader}};
    if (auto read = json::read(**body, fields); !read) {
      return std::unexpected(
          fmt::format("GLPI's answer for {} {} cannot be read: {}", itemtype, id, read.error()));
    }
    return f;
  }

  static std::optional<std::string> whyUnusable(const routingField& field, const itemFacts& f) {
    const std::string_view key = field.key;
    if (key == "category" && f.isIncident == 0) {
      return "not visible for incidents (Visible for an incident is off)";
    }
    if (field.itemtype == "User" && f.isDeleted != 0) return "in GLPI's trash";
    if ((field.itemtype == "User" || field.itemtype == "RequestType") && f.isActive == 0) {
      return "not active";
    }
    if (key == "group" && f.isAssign == 0) return "cannot be assigned tickets (Assigned is off)";
    if (key == "observer_group" && f.isWatcher == 0) {
      return "cannot observe tickets (Observer is off)";
    }
    if (key == "request_type" && f.isTicketHeader == 0) {
      return "not offered for tickets (Request source visible for tickets is off)";
    }
    return std::nullopt;
  }

  std::expected<kumaWebhook, std::string> payloadOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot be read: {}", std::strerror(errno)));
    std::string body(largestPayload + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<std::size_t>(in.gcount()));
    if (body.size() > largestPayload) return std::unexpected(std::string("larger than 1 MiB"));
    auto event = decodeKumaWebhook(body);
    if (!event) return std::unexpected(fmt::format("not a webhook body: {}", event.error()));
    if (event->Monitor.Name.empty()) {
      return std::unexpected(
          std::string("names no monitor (a test notification?): a down of it "
                      "makes no ticket"));
    }
    return event;
  }

  void showTicket(const std::string& path) {
    auto event = payloadOf(path);
    if (!event) return problem(fmt::format("{}: {}", log::value(path), event.error()));
    const ticketPlan plan = settings_.rules.plan(*event);
    out_ << fmt::format("a down of {} makes this ticket:\n", log::value(event->Monitor.Name));
    out_ << fmt::format("  rule: {}\n", plan.rule ? plan.rule->label : "none, the defaults");
    out_ << fmt::format("  title: {}\n", log::value(plan.title));
    std::string routing;
    for (const auto& [member, id] : plan.routing.members) {
      routing += fmt::format("{}{} {}", routing.empty() ? "" : ", ",
                             routingFieldOfMember(member)->key, id);
    }
    out_ << fmt::format("  routing: {}\n", routing.empty() ? "none: GLPI's defaults" : routing);
    out_ << "  text:\n";
    std::string_view text = plan.text;
    for (;;) {
      const std::size_t end = text.find('\n');
      out_ << fmt::format("    {}\n", log::value(text.substr(0, end)));
      if (end == text.npos) break;
      text.remove_prefix(end + 1);
    }
    for (const std::string& p : plan.problems) problem(p);
    // Ids that come from the payload's tags are known only now.
    for (const auto& [member, id] : plan.routing.members) {
      const routingField* field = routingFieldOfMember(member);
      const bool named = std::ranges::any_of(
          uses(), [&](const idUse& u) { return u.field == field && u.id == id; });
      if (!named) checkUse({field, id, "from the payload's tags"});
    }
    auto open = tickets_.openTicketFor(event->Monitor.Name, plan.title);
    if (!open) return problem(fmt::format("ticket search: {}", log::value(open.error().text)));
    if (*open != 0) {
      out_ << fmt::format("  GLPI has open ticket {} with this title: a down now re-uses it\n",
                          *open);
    }
  }

  void problem(const std::string& line) {
    ++problems_;
    out_ << "problem: " << line << "\n";
  }

  int finish() {
    out_ << (problems_ == 0 ? std::string("no problems\n")
                            : fmt::format("{} problem{}\n", problems_, problems_ == 1 ? "" : "s"));
    return problems_ == 0 ? 0 : 1;
  }

  const settings& settings_;
  std::ostream& out_;
  glpiSession session_;
  glpiTickets tickets_;
  std::map<std::string, std::expected<itemFacts, std::string>> read_;
  int problems_ = 0;
};

}  // namespace

int runCheck(const settings& given, const std::optional<std::string>& payloadFile,
             std::ostream& out) {
  return checker(given, out).run(payloadFile);
}

}  // namespace tarnwick
