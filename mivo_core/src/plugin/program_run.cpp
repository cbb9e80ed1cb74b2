/*
 * Runs a plugin program in one of two ways: streamed, where each chunk of output is cut into lines
 * for the caller's sinks, or collected, where run_process returns the whole ProcessResult. Both
 * start from the same ProcessSpec, so input, cancelling and the grace period behave alike.
 */
#include "mivo/plugin_process.hpp"

#include <utility>

#include "mivo/text.hpp"

namespace mivo {

namespace {

ProcessSpec plugin_spec(const std::string& program, const std::vector<std::string>& args,
                        const ProcessOptions& options) {
  // In a group of its own, so that a cancel also reaches the programs the plugin starts.
  return {.program = program,
          .args = args,
          .inherit_input = true,
          .cancel = options.cancel,
          .kill_grace = options.kill_grace,
          .own_process_group = true};
}

// Splits a byte stream into lines for a LineSink.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}

  // A chunk may end anywhere, so its tail waits in pending_: "ab\nc" emits "ab", and a following
  // "d\n" emits "cd".
  void feed(std::string_view chunk) {
    for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
      pending_.append(chunk.substr(0, lf));
      emit();
    }
    pending_.append(chunk);
  }

  // Delivers a last line that had no newline; after a final newline there is nothing left to emit.
  void finish() {
    if (!pending_.empty()) emit();
  }

 private:
  void emit() {
    // Tested on the joined line, since "\r" and "\n" can arrive in different chunks.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // Decoding waits for the whole line, or a character split between two chunks would be mangled.
    if (sink_) sink_(utf8_lossy(pending_));
    pending_.clear();
  }

  const LineSink& sink_;
  std::string pending_;
};

}  // namespace

Result<ProcessExit> run_program_streamed(const std::string& program, const std::vector<std::string>& args,
                                         const LineSink& on_stdout, const LineSink& on_stderr,
                                         const ProcessOptions& options) {
  LineSplitter out(on_stdout);
  LineSplitter err(on_stderr);
  ProcessSpec spec = plugin_spec(program, args, options);
  spec.on_out = [&](std::string_view chunk) { out.feed(chunk); };
  spec.on_err = [&](std::string_view chunk) { err.feed(chunk); };
  auto result = run_process(std::move(spec));
  if (!result) return fail(std::move(result).error());
  out.finish();
  err.finish();
  return result->exit;
}

Result<ProcessResult> run_program_collected(const std::string& program, const std::vector<std::string>& args,
                                            const ProcessOptions& options) {
  return run_process(plugin_spec(program, args, options));
}

}  // namespace mivo
