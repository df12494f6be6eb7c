// The user's state on a Meet or Teams page, read from the page's element tree.
#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "meeting/calls/detect.hpp"

namespace vorbellix::meeting::calls::detect {

namespace {

PageRule by_text(std::string_view role, std::string_view text) { return PageRule{role, text, std::nullopt, false}; }

// Rule texts must be written in lower case, because read_page_element lowers each label before the
// substring search. "join now" therefore matches a button labelled "Join now (beta)".
PageRuleSet build_meet_rules() {
  PageRuleSet s;
  for (std::string_view t : {"please wait until a meeting host", "пока организатор"}) s.not_joined.push_back(by_text("AXProgressIndicator", t));
  for (std::string_view t : {"join now", "ask to join", "switch here", "join here too", "присоединиться", "попросить войти",
                             "попросить разрешения", "jetzt teilnehmen", "teilnahme anfragen"})
    s.not_joined.push_back(by_text("AXButton", t));
  s.in_call = {by_text("AXButton", "leave call"),         by_text("AXGroup", "call controls"),
               by_text("AXButton", "выйти из звонка"),     by_text("AXButton", "покинуть звонок"),
               by_text("AXButton", "покинуть видеовстречу"), by_text("AXButton", "выйти из видеовстречи"),
               by_text("AXGroup", "управления звонком"),   by_text("AXGroup", "управление звонком"),
               by_text("AXButton", "anruf verlassen"),     by_text("AXGroup", "anrufsteuerung")};
  for (std::string_view t : {"you left the meeting", "removed from the meeting", "вы вышли из", "вы покинули", "удалили из",
                             "sie haben die besprechung verlassen"})
    s.ended.push_back(by_text("AXHeading", t));
  // The structural rule carries no role, text or id. rule_matches recognises it by its flag and
  // judges the whole element list; it stands last, so a plain heading match supplies the reason
  // first.
  s.ended.push_back(PageRule{std::nullopt, std::nullopt, std::nullopt, true});
  return s;
}

// Identifiers are compared for equality, unlike texts. The "calling controls" rule names no role,
// which makes reads_of request the label of every element on a Teams page.
PageRuleSet build_teams_rules() {
  PageRuleSet s;
  s.not_joined = {PageRule{"AXButton", std::nullopt, "prejoin-join-button", false}};
  s.in_call = {PageRule{std::nullopt, std::nullopt, "hangup-button", false},
               PageRule{std::nullopt, std::nullopt, "call-duration-custom", false},
               PageRule{std::nullopt, "calling controls", std::nullopt, false}};
  s.ended = {by_text("AXHeading", "how was the call quality")};
  return s;
}

bool element_rule_matches(const PageRule& r, const PageElement& e) {
  // A rule without conditions would otherwise pass the three tests below and match every element.
  if (!r.role && !r.text && !r.dom_id) return false;
  if (r.role && e.role != *r.role) return false;
  if (r.text && e.text.find(*r.text) == std::string::npos) return false;
  // Each condition that is set must hold; an element whose identifier was not read or is missing
  // fails an identifier rule.
  if (r.dom_id && (!e.dom_id || *e.dom_id != *r.dom_id)) return false;
  return true;
}

// Builds the text shown in the log, for example: in_call: AXButton "leave call", or not_joined:
// AXButton #prejoin-join-button.
std::string rule_reason(std::string_view list, const PageRule& r) {
  if (r.structure) return fmt::format("{}: Meet's feedback card", list);
  std::vector<std::string> parts;
  if (r.role) parts.emplace_back(*r.role);
  if (r.dom_id) parts.push_back(fmt::format("#{}", *r.dom_id));
  if (r.text) parts.push_back(fmt::format("\"{}\"", *r.text));
  return fmt::format("{}: {}", list, fmt::join(parts, " "));
}

bool has_class(const PageElement& e, std::string_view klass) {
  return std::find(e.classes.begin(), e.classes.end(), klass) != e.classes.end();
}

}  // namespace

std::string_view state_name(CallState state) {
  switch (state) {
    case CallState::NotJoined: return "not joined";
    case CallState::InCall: return "in call";
    case CallState::Open: return "open";
    case CallState::Ended: return "ended";
    case CallState::Unknown: break;
  }
  return "unknown";
}

// The set is built once, on first use, and never freed, so references to it stay valid even while
// the program shuts down.
const PageRuleSet& meet_rules() {
  static const auto* s = new PageRuleSet(build_meet_rules());
  return *s;
}
const PageRuleSet& teams_rules() {
  static const auto* s = new PageRuleSet(build_teams_rules());
  return *s;
}

// The pointers lead into the given vector and become invalid as soon as it grows or goes away.
std::vector<const PageElement*> elements_with_class(const std::vector<PageElement>& elements, std::string_view role,
                                                    std::string_view klass) {
  std::vector<const PageElement*> out;
  for (const PageElement& e : elements)
    if (e.role == role && has_class(e, klass)) out.push_back(&e);
  return out;
}

// Ordinary rules look at the one element. A structural rule ignores it and searches all elements
// for a "roSPhc" heading accompanied by either a "kfi6Wb" checkbox or an "XIvjEd" heading. With
// no_structure set it cannot match.
bool rule_matches(const PageRule& rule, const PageElement& element, bool no_structure, const std::vector<PageElement>& all) {
  if (!rule.structure) return element_rule_matches(rule, element);
  if (no_structure) return false;
  const auto headings = elements_with_class(all, "AXHeading", "roSPhc");
  if (headings.empty()) return false;
  if (!elements_with_class(all, "AXCheckBox", "kfi6Wb").empty()) return true;
  // The two headings must be different elements: a single heading carrying both classes does not
  // count as a pair.
  for (const PageElement* other : elements_with_class(all, "AXHeading", "XIvjEd"))
    for (const PageElement* h : headings)
      if (h != other) return true;
  return false;
}

// The lists are tried in order of priority, not of position on the page. A page with both a "you
// left the meeting" heading and a "leave call" button reads as ended, and one with both "leave
// call" and "join now" reads as in call. Fewer elements than the set's minimum give the default
// reading.
PageReading page_call_state(const PageRuleSet& set, const std::vector<PageElement>& elements, bool no_structure) {
  if (elements.size() < set.minimum) return {};
  const std::pair<const std::vector<PageRule>*, std::pair<CallState, std::string_view>> lists[] = {
      {&set.ended, {CallState::Ended, "ended"}},
      {&set.in_call, {CallState::InCall, "in_call"}},
      {&set.not_joined, {CallState::NotJoined, "not_joined"}}};
  for (const auto& [rules, named] : lists) {
    for (const PageRule& r : *rules) {
      bool hit = false;
      if (r.structure) {
        // One call is enough, since the structural rule scans the list itself; the first element
        // merely fills the parameter.
        hit = !elements.empty() && rule_matches(r, elements.front(), no_structure, elements);
      } else {
        hit = std::any_of(elements.begin(), elements.end(), [&](const PageElement& e) { return rule_matches(r, e, no_structure, elements); });
      }
      if (hit) return PageReading{named.first, rule_reason(named.second, r)};
    }
  }
  return {};
}

namespace {

// The element of the call's page among the application's call windows: the one at `url`, else one
// whose address holds the meeting code.
ElementRef meeting_page_of(vorbellix::platform::Element& app, CallPlatform platform, std::string_view url, std::string_view code) {
  const std::vector<ElementRef> candidates = call_windows(app, platform);
  // An exact address wins over a code match in any candidate. The test for an empty url matters
  // because a page without an address also reads as "" here and would compare equal.
  for (const ElementRef& c : candidates)
    if (ax_text_attr(*c, "AXURL").value_or("") == url && !url.empty()) return c;
  // Searching for an empty code would succeed in every address and pick an arbitrary page.
  if (code.empty()) return nullptr;
  for (const ElementRef& c : candidates) {
    auto u = ax_text_attr(*c, "AXURL");
    // The address is lowered but the code is not, so callers have to pass the code in lower case.
    if (u && lower_text(*u).find(code) != std::string::npos) return c;
  }
  return nullptr;
}

// What the rules of a set look at, so that the walk reads no attribute that none of them needs.
struct PageReads {
  bool ids = false, classes = false, every_label = false;
  std::vector<std::string_view> label_roles;
};

// Collects needs over all three lists, because page_call_state tries them all on the same
// elements. A rule kind that looks at a further attribute has to be reflected here, or the walk
// will not read it.
PageReads reads_of(const PageRuleSet& set) {
  PageReads reads;
  for (const auto* list : {&set.not_joined, &set.in_call, &set.ended}) {
    for (const PageRule& r : *list) {
      if (r.structure) reads.classes = true;
      if (r.dom_id) reads.ids = true;
      if (r.text) {
        if (!r.role) reads.every_label = true;
        else reads.label_roles.push_back(*r.role);
      }
    }
  }
  return reads;
}

// Attributes the rules do not need stay unset. The label leaves out AXValue, unlike ax_label, and
// the classes are read just for the two roles that the structural rule asks about.
PageElement read_page_element(vorbellix::platform::Element& node, const PageReads& reads) {
  PageElement pe;
  pe.role = ax_text_attr(node, "AXRole").value_or("");
  if (reads.ids) pe.dom_id = ax_text_attr(node, "AXDOMIdentifier");
  if (reads.every_label || std::find(reads.label_roles.begin(), reads.label_roles.end(), pe.role) != reads.label_roles.end()) {
    std::string label;
    for (std::string_view a : {"AXTitle", "AXDescription", "AXHelp"}) {
      auto t = ax_text_attr(node, a);
      if (!t) continue;
      if (!label.empty()) label += ' ';
      label += *t;
    }
    pe.text = lower_text(label);
  }
  if (reads.classes && (pe.role == "AXCheckBox" || pe.role == "AXHeading")) pe.classes = ax_dom_classes(node);
  return pe;
}

}  // namespace

PageReading walk_meeting_page(const CallSystem& sys, std::int32_t pid, CallPlatform platform, std::string_view url,
                              std::string_view code) {
  // Other platforms have no rules and get the default reading before the element tree is touched.
  const PageRuleSet* set = platform == CallPlatform::GoogleMeet ? &meet_rules() : platform == CallPlatform::Teams ? &teams_rules() : nullptr;
  if (!set) return {};
  ElementRef app = sys.ax->application(pid);
  if (!app) return {};
  app->set_timeout(0.4);
  (void)app->set_flag("AXManualAccessibility", true);
  ElementRef chosen = meeting_page_of(*app, platform, url, code);
  if (!chosen) return {};
  const PageReads reads = reads_of(*set);

  const auto clock = sys.clock;
  const auto started = clock->steady();
  std::deque<std::pair<ElementRef, int>> queue{{chosen, 0}};
  std::vector<PageElement> kept;
  // The limit starts at 3000 elements and changes at most once, when a join screen is recognised
  // below.
  std::size_t limit = 3000, number = 0;
  bool cut = false;
  while (!queue.empty()) {
    ++number;
    if (number > limit) { cut = true; break; }
    // A browser that answers slowly ends the walk at the budget, with what it has read.
    if (clock->steady() - started > sys.page_budget) { cut = true; break; }
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    PageElement pe = read_page_element(*node, reads);
    // Elements with nothing to test are dropped to keep the repeated rule checks short. A rule
    // naming a role alone would therefore miss bare elements of that role.
    if (!pe.text.empty() || pe.dom_id || !pe.classes.empty()) kept.push_back(std::move(pe));
    // Every 200 elements the rules are tried on what has been gathered, with structural rules off
    // because the list is still partial. Signs of being in the call or of its end settle the
    // matter at once.
    if (number % 200 == 0) {
      const PageReading at = page_call_state(*set, kept, true);
      if (at.state == CallState::InCall || at.state == CallState::Ended) { cut = true; break; }
      // A join screen is not final, since controls of higher priority may still follow. The walk
      // gets 400 more elements: recognised at 600, it stops after 1000. The comparison with 3000
      // keeps later checks from extending it again.
      if (at.state == CallState::NotJoined && limit == 3000) limit = number + 400;
    }
    // Elements down to depth 45 are read, but those at 45 are not expanded.
    if (depth <= 44)
      for (ElementRef& c : ax_children(*node)) queue.emplace_back(std::move(c), depth + 1);
  }
  // After a cut walk the structural rule stays off, because its conclusion rests on the complete
  // list of headings and checkboxes.
  PageReading reading = page_call_state(*set, kept, cut);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - started).count();
  core::log::debug(kLogTarget, "meeting page {}: {} from {} controls in {} ms{}", code, state_name(reading.state), kept.size(), took,
                   cut ? " (walk cut short)" : "");
  return reading;
}

}  // namespace vorbellix::meeting::calls::detect
