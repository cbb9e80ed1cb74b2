// Writes the interface's declarations of the wire records (its
// ui/src/lib/ipc/generated.ts) from their C++ declarations: the records the
// interface receives or sends, and the `mivo` commands with their argument
// objects and answers. With a path it writes that file, else standard output.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "../src/command.hpp"
#include "mivo/event.hpp"
#include "mivo/json_typescript.hpp"
#include "mivo/settings.hpp"
#include "mivo/task_view.hpp"
#include "mivo/url_task_meta.hpp"

namespace {

using mivo::json::Direction;

// The records the interface handles besides those the commands name; a
// record is added with one line.
void declare_records(mivo::json::TypeScript& ts) {
  ts.declare<mivo::Event>(Direction::written);
  ts.declare<mivo::AppSettings>(Direction::written);
  ts.declare<mivo::TaskSummary>(Direction::written);
  ts.declare<mivo::TaskView>(Direction::written);
  ts.declare<mivo::UrlTaskMeta>(Direction::read);
  ts.declare<mivo::ConsentAnswer>(Direction::read);
  ts.declare<mivo::BrowserDownloadAnswer>(Direction::read);
  ts.declare<mivo::AlbumFolderAnswer>(Direction::read);
}

std::string members(const std::vector<std::string>& arguments, const std::string& indent) {
  if (arguments.empty()) return "Record<string, never>";
  std::string line = "{ ";
  for (std::size_t i = 0; i < arguments.size(); ++i) line += (i ? "; " : "") + arguments[i];
  line += " }";
  if (indent.size() + line.size() + 8 <= 120) return line;
  // Too long for one line: one member per line, as the formatter writes it.
  std::string out = "{\n";
  for (const auto& a : arguments) out += indent + "  " + a + ";\n";
  return out + indent + "}";
}

std::string commands(mivo::json::TypeScript& ts) {
  std::string table =
      "/** The `mivo` commands, sent as \"plugin:mivo|{name}\": the argument object and the answer of each. */\n";
  table += "export interface MivoCommands {\n";
  std::string names = "/** The command names in the order the back end registers them. */\n";
  names += "export const MIVO_COMMANDS = [\n";
  for (const auto& command : mivo::plugin::detail::command_table()) {
    auto types = command.wire_types(ts);
    table += "  " + command.info.name + ": {\n";
    table += "    args: " + members(types.arguments, "    ") + ";\n";
    table += "    answer: " + types.answer + ";\n";
    table += "  };\n";
    names += "  '" + command.info.name + "',\n";
  }
  table += "}\n\nexport type MivoCommand = keyof MivoCommands;\n";
  names += "] as const satisfies readonly MivoCommand[];\n";
  return table + "\n" + names;
}

}  // namespace

int main(int argc, char** argv) {
  mivo::json::TypeScript ts;
  ts.append(
      "// Generated from the back end's declarations of its JSON records and its command table by the program\n"
      "// mivo_wire_types: do not edit. After changing a record or a command, refresh it with\n"
      "// `cmake --build <build folder> --target refresh_wire_types`.\n");
  declare_records(ts);
  std::string table = commands(ts);
  ts.append(table);
  if (argc < 2) {
    std::cout << ts.text();
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << ts.text();
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
