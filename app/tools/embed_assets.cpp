// Build tool: turns a folder of files into a C++ source holding one
// Brotli-compressed entry per file (a mivo_shell::EmbeddedAssets table named
// SYMBOL), plus the SHA-256 digest of every script, or turns one file into a
// plain byte array.
//
//   mivo_embed_assets --dir DIR --symbol SYMBOL --out FILE.cpp
//   mivo_embed_assets --file FILE --symbol SYMBOL --out FILE.cpp
//
// The output is rewritten only when its inputs changed, so a build that runs
// the tool every time recompiles nothing when nothing changed.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string key;  // "/" + path relative to the folder
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal for `text` (paths and digests: printable ASCII and
// UTF-8, escaped byte by byte where needed).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n  ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

bool is_script(const std::string& key) { return key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0; }

std::string folder_table(const std::vector<Input>& inputs, const std::string& symbol) {
  std::ostringstream out;
  out << "#include \"mivo_shell/asset_table.hpp\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i)
    write_bytes(out, "file" + std::to_string(i), compress(inputs[i].bytes));
  std::vector<std::string> digests;
  for (const auto& in : inputs)
    if (is_script(in.key)) digests.push_back("'sha256-" + base64(sha256(in.bytes)) + "'");

  if (!inputs.empty()) {
    out << "\nconst mivo_shell::EmbeddedAsset files[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i)
      out << "  {" << literal(inputs[i].key) << ", file" << i << ", sizeof file" << i << ", " << inputs[i].bytes.size()
          << "},\n";
    out << "};\n";
  }
  if (!digests.empty()) {
    out << "\nconst char* const digests[] = {\n";
    for (const auto& d : digests) out << "  " << literal(d) << ",\n";
    out << "};\n";
  }
  out << "\n}  // namespace\n\nextern const mivo_shell::EmbeddedAssets " << symbol << ";\n"
      << "const mivo_shell::EmbeddedAssets " << symbol << " = {"
      << (inputs.empty() ? "nullptr, 0" : "files, sizeof files / sizeof files[0]") << ", "
      << (digests.empty() ? "nullptr, 0" : "digests, sizeof digests / sizeof digests[0]") << "};\n";
  return out.str();
}

std::string file_array(const std::string& bytes, const std::string& symbol) {
  std::ostringstream out;
  out << "#include <cstddef>\n\nnamespace {\n";
  write_bytes(out, "bytes", bytes);
  out << "}  // namespace\n\nextern const unsigned char* const " << symbol << ";\nextern const std::size_t " << symbol
      << "_size;\nconst unsigned char* const " << symbol << " = bytes;\nconst std::size_t " << symbol
      << "_size = " << bytes.size() << ";\n";
  return out.str();
}

int usage() {
  std::cerr << "usage: mivo_embed_assets (--dir DIR | --file FILE) --symbol SYMBOL --out FILE.cpp\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, file, symbol, out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--file")
      file = argv[i + 1];
    else if (flag == "--symbol")
      symbol = argv[i + 1];
    else if (flag == "--out")
      out_path = argv[i + 1];
    else
      return usage();
  }
  if (symbol.empty() || out_path.empty() || dir.empty() == file.empty()) return usage();

  try {
    std::vector<Input> inputs;
    if (!dir.empty()) {
      if (!fs::is_directory(dir)) throw std::runtime_error("not a folder: " + dir);
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        inputs.push_back({"/" + fs::relative(entry.path(), dir).generic_string(), read_file(entry.path())});
      }
      std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
    } else {
      inputs.push_back({file, read_file(file)});
    }

    // The stamp covers what decides the output: mode, symbol, keys, bytes.
    std::string all = (dir.empty() ? "file\n" : "dir\n") + symbol + "\n";
    for (const auto& in : inputs) all += in.key + "\n" + sha256(in.bytes);
    std::string stamp = "// mivo_embed_assets input " + hex(sha256(all)) + "\n";
    {
      std::ifstream existing(out_path);
      std::string first;
      if (existing && std::getline(existing, first) && first + "\n" == stamp) return 0;
    }

    std::string body = dir.empty() ? file_array(inputs.front().bytes, symbol) : folder_table(inputs, symbol);
    std::string tmp = out_path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << stamp << "// Generated from " << (dir.empty() ? file : dir) << "; do not edit.\n" << body;
      if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    fs::rename(tmp, out_path);
  } catch (const std::exception& e) {
    std::cerr << "mivo_embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
