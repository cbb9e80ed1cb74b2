// find-tool-child APP_ID NAME: one lookup in a process of its own, as a
// new start of the application makes it; prints the path found or "none".
#include <cstdio>

#include "mivo/app_binary.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto found = mivo::find_app_binary(argv[1], argv[2]);
  std::puts(found ? found->c_str() : "none");
  return 0;
}
