// shell, opener and process: handing things to the system, ending and
// restarting the application.
#include "mivo_shell/services.hpp"

#include <filesystem>
#include <regex>

#include "service_args.hpp"

namespace mivo_shell {
using services::app_of;
using services::read_text;

namespace {

// Web and mail addresses the shell service opens; anything else must be the
// absolute path of a local file.
bool shell_may_open(const std::string& target) {
  static const std::regex kAddress(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  if (std::regex_search(target, kAddress)) return true;
  return !target.empty() && target.front() == '/';
}

}  // namespace

Plugin shell_service() {
  Plugin p;
  p.name = "shell";
  p.commands = json_commands({
      {"open",
       [](const nlohmann::json& args, Reply reply) {
         std::optional<std::string> target;
         if (!read_text(args, "path", reply, target, true)) return;
         if (!shell_may_open(*target)) {
           reply.fail(
               fmt::format("shell open refused: {} is neither a web or mail address nor an absolute path", *target));
           return;
         }
         // The opener runs on its own and its outcome is never heard: a file that is not there
         // fails here, where the caller can say so.
         std::error_code ec;
         if (target->front() == '/' && !std::filesystem::exists(*target, ec)) {
           reply.fail(fmt::format("open {}: no such file or folder", *target));
           return;
         }
         services::answer(reply, app_of(reply)->open_with_system(*target));
       }},
  });
  return p;
}

Plugin opener_service() {
  Plugin p;
  p.name = "opener";
  p.commands = json_commands({
      {"open_url",
       [](const nlohmann::json& args, Reply reply) {
         std::optional<std::string> url;
         if (!read_text(args, "url", reply, url, true)) return;
         auto app = app_of(reply);
         if (!app->context().permissions.opener_allows(*url)) {
           reply.fail(fmt::format("Not allowed to open url {}", *url));
           return;
         }
         services::answer(reply, app->open_with_system(*url));
       }},
  });
  return p;
}

Plugin process_service() {
  Plugin p;
  p.name = "process";
  p.commands = json_commands({
      {"exit",
       [](const nlohmann::json& args, Reply reply) {
         int code = 0;
         if (args.is_object() && args.contains("code")) {
           if (!args["code"].is_number_integer()) {
             services::reject_arg(reply, "code", "invalid type: expected an integer");
             return;
           }
           code = args["code"].get<int>();
         }
         reply.ok();
         app_of(reply)->exit(code);
       }},
      {"restart",
       [](const nlohmann::json&, Reply reply) {
         reply.ok();
         app_of(reply)->restart();
       }},
  });
  return p;
}

}  // namespace mivo_shell
