// The TypeScript declarations made from the record shapes: what each side
// may leave out or send as null, enumerations as unions of names, tagged
// choices as unions of one interface per alternative.
#include "mivo/json_typescript.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace {

using mivo::json::Direction;
using mivo::json::TypeScript;

// A record that refers to others, so their declarations must come first.
struct Snapshot {
  std::vector<sample::Report> reports;
  std::optional<sample::Rule> rule;
  // Three mappings meet here: the map becomes Record<string, ...>, the pair a fixed two-element
  // tuple, and the inner optional "number | null", because a tuple slot cannot be left out the way
  // a key can.
  std::map<std::string, std::pair<std::string, std::optional<std::int64_t>>> tags;
  nlohmann::json extra;
};
// The unnamed parameter carries no data; its type alone picks this overload, so each described
// type needs its own json_shape declared beside it.
constexpr auto json_shape(mivo::json::Type<Snapshot>) {
  using namespace mivo::json;
  // The rule field has no skip_if_none, so its key is present even when the optional is empty. The
  // expected text is therefore "rule: Rule | null" and not "rule?: Rule".
  return record<Snapshot>("Snapshot", field("reports", &Snapshot::reports), field("rule", &Snapshot::rule),
                          field("tags", &Snapshot::tags), field("extra", &Snapshot::extra));
}

// Compares the two declarations that one shape gives. Rule mixes required keys, a skipped optional
// and defaulted keys, so urlPattern, enabled and isDefault change with the direction while id and
// domain stay the same.
TEST(JsonTypeScript, keys_follow_the_side_that_writes_them) {
  struct Case {
    Direction direction;
    std::string declaration;
  } cases[] = {
      // Written: a skipped none is absent, a defaulted key is always written.
      {Direction::written,
       "export interface Rule {\n  id: string;\n  domain: string;\n  urlPattern?: string;\n  enabled: boolean;\n"
       "  isDefault: boolean;\n}\n"},
      // Read: whatever the reader may miss is optional, an optional member may be null.
      {Direction::read,
       "export interface Rule {\n  id: string;\n  domain: string;\n  urlPattern?: string | null;\n"
       "  enabled?: boolean;\n  isDefault?: boolean;\n}\n"},
  };
  for (const auto& c : cases) {
    // Each direction needs a fresh generator: one that already holds the written form of Rule
    // throws when asked for the read form, as the last test of this suite shows.
    TypeScript ts;
    // The call does two things: it returns the name to use in a reference and adds the declaration
    // to the text checked next.
    EXPECT_EQ(ts.type<sample::Rule>(c.direction), "Rule");
    EXPECT_EQ(ts.text(), c.declaration);
  }

  // Two records share one generator, so their declarations follow in the order asked for, with a
  // blank line between. On the read side resources_dir is optional without or_default because its
  // member is a std::optional. concurrent_limit stays required even though its C++ member has an
  // initializer: the shape decides, not the struct.
  TypeScript args;
  args.declare<sample::PythonInitArgs>(Direction::read);
  args.declare<sample::InitArgs>(Direction::read);
  EXPECT_EQ(args.text(),
            "export interface PythonInitArgs {\n  bundle_id: string;\n  resources_dir?: string | null;\n}\n\n"
            "export interface InitArgs {\n  db_path: string;\n  data_dir: string;\n  concurrent_limit: number;\n"
            "  throttle_ms: number;\n  progress_delta: number;\n  bundle_id?: string | null;\n}\n");
}

TEST(JsonTypeScript, plain_types_and_dependencies_first) {
  TypeScript ts;
  // The parentheses matter: [] binds tighter than | in TypeScript, so "string | null[]" would mean
  // a string or an array of nulls.
  EXPECT_EQ(ts.type<std::vector<std::optional<std::string>>>(Direction::written), "(string | null)[]");
  EXPECT_EQ(ts.type<std::nullptr_t>(Direction::written), "null");
  EXPECT_EQ(ts.type<std::uint8_t>(Direction::written), "number");
  EXPECT_EQ(ts.type<mivo::json::AnyKeysOf<sample::Report>>(Direction::written), "Partial<Report>");
  // Declaring Snapshot walks its fields first: reports leads to Report, which leads to Domain,
  // then rule leads to Rule, and Snapshot itself comes last. The expected text below has exactly
  // that order. The plain types asked for above add nothing to it.
  ts.declare<Snapshot>(Direction::written);
  ts.declare<sample::Report>(Direction::written);  // already there: not repeated
  EXPECT_EQ(ts.text(),
            "export type Domain = 'Network' | 'Http' | 'Unknown';\n\n"
            "export interface Report {\n  domain: Domain;\n  code: number;\n  message: string;\n"
            "  http_status?: number;\n}\n\n"
            "export interface Rule {\n  id: string;\n  domain: string;\n  urlPattern?: string;\n  enabled: boolean;\n"
            "  isDefault: boolean;\n}\n\n"
            "export interface Snapshot {\n  reports: Report[];\n  rule: Rule | null;\n"
            "  tags: Record<string, [string, number | null]>;\n  extra: unknown;\n}\n");
}

TEST(JsonTypeScript, tagged_choices_are_unions_of_their_alternatives) {
  TypeScript ts;
  // Each interface name joins the union's name to the described_as name, so StoreBase64 gives
  // ThumbnailInStoreBase64. The string sent on the wire, 'store_base64', appears as the literal
  // type of the mode key.
  EXPECT_EQ(ts.type<sample::ThumbnailIn>(Direction::read), "ThumbnailIn");
  EXPECT_EQ(ts.text(),
            "export interface ThumbnailInPath {\n  mode: 'path';\n  url: string;\n}\n\n"
            "export interface ThumbnailInBase64 {\n  mode: 'base64';\n  url: string;\n}\n\n"
            "export interface ThumbnailInStoreBase64 {\n  mode: 'store_base64';\n  base64: string;\n}\n\n"
            "export type ThumbnailIn = ThumbnailInPath | ThumbnailInBase64 | ThumbnailInStoreBase64;\n");

  // A union too long for one line of the interface's layout gets one alternative per line.
  TypeScript events;
  // The alternatives of Event have no described_as, so their wire names are used and TaskFailed
  // gives EventTaskFailed. The text also holds the other declarations, so the checks search for
  // pieces instead of comparing the whole.
  events.declare<sample::Event>(Direction::written);
  const std::string& text = events.text();
  EXPECT_NE(text.find("export interface EventTaskFailed {\n  type: 'TaskFailed';\n  task_id: string;\n  code: number;\n"
                      "  message: string;\n  error?: Report;\n}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("export type Event =\n  | EventTaskStarted\n  | EventTaskMetaUpdated\n  | EventProgress\n"
                      "  | EventTaskFailed\n  | EventRequest\n  | EventBrowserRequest;\n"),
            std::string::npos)
      << text;
}

TEST(JsonTypeScript, an_adjacently_tagged_choice_pairs_each_name_with_its_payload_and_flattens_into_an_intersection) {
  TypeScript ts;
  // The flattened question member gives no key of its own. The plain keys id and urgent are
  // gathered in one object type, and Question is joined to it with &, although the field stands
  // between them in the shape. Confirm and Install keep their own names because they have record
  // shapes of their own.
  EXPECT_EQ(ts.type<sample::Ask>(Direction::written), "Ask");
  EXPECT_EQ(ts.text(),
            "export interface Confirm {\n  url: string;\n}\n\n"
            "export interface Install {\n  title: string;\n}\n\n"
            "export type Question = { name: 'confirm'; payload: Confirm } | { name: 'install'; payload: Install };\n\n"
            "export type Ask = {\n  id: string;\n  urgent: boolean;\n} & Question;\n");

  TypeScript answers;
  // The shape of Answer is lenient, so even accepted, which has no or_default, is optional when
  // read. It still has no "| null", which is given just to the members that are std::optional.
  answers.declare<sample::Answer>(Direction::read);
  EXPECT_EQ(
      answers.text(),
      "export interface Answer {\n  accepted?: boolean;\n  name?: string | null;\n  langs?: string[] | null;\n}\n");
}

// Both directions agree here for different reasons: the writer leaves an empty list out, and the
// reader takes a missing key as an empty list. A vector is never null, so "| null" appears in
// neither.
TEST(JsonTypeScript, a_list_skipped_while_empty_may_be_absent_and_answers_may_be_one_of_several_records) {
  struct Case {
    Direction direction;
    std::string declaration;
  } cases[] = {
      {Direction::written, "export interface Track {\n  lang: string;\n  fragments?: string[];\n}\n"},
      {Direction::read, "export interface Track {\n  lang: string;\n  fragments?: string[];\n}\n"},
  };
  for (const auto& c : cases) {
    TypeScript ts;
    EXPECT_EQ(ts.type<sample::Track>(c.direction), "Track");
    EXPECT_EQ(ts.text(), c.declaration);
  }

  TypeScript ts;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. OneOf gets no name of its own; it is spelled out as a union, but the records it
  // names are still declared.
  EXPECT_EQ((ts.type<mivo::json::OneOf<sample::Track, sample::Report>>(Direction::written)), "Track | Report");
  EXPECT_NE(ts.text().find("export interface Report {"), std::string::npos) << ts.text();
}

TEST(JsonTypeScript, a_type_has_one_form) {
  TypeScript ts;
  ts.declare<sample::Rule>(Direction::written);
  // The written form has "enabled: boolean" and the read form "enabled?: boolean". Both would be
  // called Rule, so the second request is refused instead of silently keeping the first.
  EXPECT_THROW(ts.declare<sample::Rule>(Direction::read), std::logic_error);
  // Where both forms agree the second request is the same declaration.
  ts.declare<sample::Strict>(Direction::written);
  EXPECT_NO_THROW(ts.declare<sample::Strict>(Direction::read));
}

}  // namespace
