// Runs every case of the browsers' shared URL parser test data.
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo/url.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

using nlohmann::json;

// Compares one case; returns the mismatches (empty when the case passes).
std::vector<std::string> check_case(const json& c) {
  const std::string input = c.at("input").get<std::string>();
  const bool expect_failure = c.value("failure", false);
  std::vector<std::string> problems;

  std::optional<mivo::Url> base;
  if (c.contains("base") && !c.at("base").is_null()) {
    auto parsed_base = mivo::Url::parse(c.at("base").get<std::string>());
    if (!parsed_base) {
      if (!expect_failure) problems.push_back("base does not parse: " + parsed_base.error());
      return problems;
    }
    base = std::move(*parsed_base);
  }
  auto url = mivo::Url::parse(input, base ? &*base : nullptr);
  if (expect_failure) {
    if (url)
      problems.push_back("parsed as " + url->href() + " but should fail");
    else if (url.error().text.rfind("invalid URL: ", 0) != 0)
      problems.push_back("error text: " + url.error());
    return problems;
  }
  if (!url) {
    problems.push_back(url.error());
    return problems;
  }
  const std::vector<std::pair<std::string, std::string>> actual = {
      {"href", url->href()},
      {"protocol", std::string(url->protocol())},
      {"username", std::string(url->username())},
      {"password", std::string(url->password())},
      {"host", std::string(url->host())},
      {"hostname", std::string(url->hostname())},
      {"port", std::string(url->port())},
      {"pathname", std::string(url->pathname())},
      {"search", std::string(url->search())},
      {"hash", std::string(url->hash())},
      {"origin", url->origin()},
      {"searchParams", mivo::serialize_form_urlencoded(url->query_pairs())},
  };
  for (const auto& [key, value] : actual) {
    if (!c.contains(key)) continue;
    const std::string expected = c.at(key).get<std::string>();
    if (value != expected) problems.push_back(fmt::format("{}: got \"{}\", want \"{}\"", key, value, expected));
  }
  return problems;
}

TEST(UrlTestData, every_case_matches) {
  std::ifstream file(mivo_test::testdata("urltestdata.json"));
  ASSERT_TRUE(file) << "missing urltestdata.json";
  const json data = json::parse(file);

  int total = 0;
  int passed = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;  // section comments
    ++total;
    const std::string input = c.at("input").get<std::string>();
    const std::string label = fmt::format("input \"{}\" base {}", input, c.value("base", json()).dump());
    const auto problems = check_case(c);
    for (const auto& problem : problems) ADD_FAILURE() << label << ": " << problem;
    if (problems.empty()) ++passed;
  }
  EXPECT_EQ(total, 866);
  EXPECT_EQ(passed, total);
  fmt::print("urltestdata: {}/{} passed\n", passed, total);
}

}  // namespace
