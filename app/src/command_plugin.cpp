#include "command_plugin.hpp"

#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "mivo/error.hpp"
#include "mivo/json_writer.hpp"
#ifdef MIVO_TEST_BUILD
#include "mivo/plugin_update.hpp"
#include "mivo/tool_install.hpp"
#endif

namespace mivo_app {
namespace {

class FrameworkHost final : public mivo::plugin::Host {
 public:
  explicit FrameworkHost(std::shared_ptr<mivo_shell::AppHandle> app) : app_(std::move(app)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override { app_->emit(event, payload); }
  void emit_json(const std::string& event, std::string payload_json) override {
    app_->emit_json(event, std::move(payload_json));
  }
  void run_on_main(std::function<void()> work) override { app_->run_on_main(std::move(work)); }
  bool is_window_visible(const std::string& label) const override { return app_->is_window_visible(label); }
  void set_badge(const std::string& text) override { app_->set_badge(text); }
  void request_attention(const std::string& label) override { app_->request_attention(label); }
  void focus_window(const std::string& label) override { app_->focus_window(label); }
  void reveal_path(const std::string& path) override { app_->reveal_path(path); }
  mivo::Status open_url(const std::string& url) override { return app_->open_url(url); }

 private:
  std::shared_ptr<mivo_shell::AppHandle> app_;
};

#ifdef MIVO_TEST_BUILD
// Under automation a test may serve the managed tools (the ffmpeg and ffprobe
// archives, the yt-dlp manifest) from 127.0.0.1 with digests and a key of its
// own; each pair is taken only when both of its values are set.
void point_tool_sources_at_test_servers() {
  auto env = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  mivo::ToolSources tools = mivo::tool_sources();
  bool replaced = false;
  for (auto [tool, url, sha] : {std::tuple{&tools.ffmpeg, "MIVO_TEST_FFMPEG_URL", "MIVO_TEST_FFMPEG_SHA256"},
                                std::tuple{&tools.ffprobe, "MIVO_TEST_FFPROBE_URL", "MIVO_TEST_FFPROBE_SHA256"}}) {
    if (env(url) == nullptr || env(sha) == nullptr) continue;
    tool->url = env(url);
    tool->sha256 = env(sha);
    replaced = true;
  }
  if (replaced) mivo::set_tool_sources(tools);
  if (env("MIVO_TEST_YTDLP_UPDATE_BASE_URL") != nullptr && env("MIVO_TEST_YTDLP_UPDATE_PUBLIC_KEY") != nullptr)
    mivo::set_update_source({env("MIVO_TEST_YTDLP_UPDATE_BASE_URL"), env("MIVO_TEST_YTDLP_UPDATE_PUBLIC_KEY")});
}
#endif

// Answers a call with its outcome. A failure whose kind is known goes out
// as its report (its text as "message"), so that the page can say its
// cause; any other as its text. No outcome: the body faulted and the fault
// hook has told the page; the reply, dropped unanswered, rejects the call.
void answer(const mivo_shell::Reply& reply, const mivo::plugin::Outcome& outcome) {
  if (!outcome) return;
  if (*outcome)
    reply.ok_json((*outcome)->text());
  else if (outcome->error().is(mivo::FailureKind::Other))
    reply.fail(outcome->error());
  else
    reply.fail_report(mivo::json::write(mivo::error::from_failure(outcome->error())));
}

}  // namespace

mivo_shell::Plugin command_plugin(const mivo::plugin::Plugin& plugin, bool automation) {
#ifdef MIVO_TEST_BUILD
  if (automation) point_tool_sources_at_test_servers();
  const char* faulty = automation ? std::getenv("MIVO_TEST_FAULT_COMMAND") : nullptr;
#else
  const char* faulty = nullptr;
  (void)automation;
#endif
  if (faulty != nullptr)
    plugin.replace_body(faulty, [](const nlohmann::json&, const mivo::plugin::Caller&) -> mivo::Result<nlohmann::json> {
      throw std::runtime_error("injected test fault");
    });
  mivo_shell::Plugin adapted;
  adapted.name = mivo::plugin::kPluginName;
  for (const auto& info : mivo::plugin::Plugin::commands()) {
    adapted.commands.emplace_back(
        info.name, [plugin, name = info.name](std::string_view args, mivo_shell::Reply reply) {
          answer(reply, plugin.dispatch_json(name, args, mivo::plugin::Caller{reply.window()}));
        });
  }
  adapted.setup = [plugin](const std::shared_ptr<mivo_shell::AppHandle>& app) {
    plugin.setup(std::make_shared<FrameworkHost>(app));
  };
  return adapted;
}

}  // namespace mivo_app
