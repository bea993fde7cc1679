// Writes a C++ source and header holding the given files as a lookup table.
// usage: parlix_embed OUT.cpp OUT.h NAMESPACE ROOT (FILE | --dir=FOLDER)...
// A FILE that does not exist is left out; a FOLDER adds every regular file below it, and one
// that does not exist is an error (its producer did not run).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The match is case-sensitive, so "a.PNG" and names without an extension get the generic binary
// type.
static std::string content_type(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

int main(int argc, char** argv) {
  // Four arguments without any file are accepted, and give an empty table, as when every named
  // FILE is absent.
  if (argc < 5) {
    std::cerr << "usage: parlix_embed OUT.cpp OUT.h NAMESPACE ROOT (FILE | --dir=FOLDER)...\n";
    return 2;
  }
  const fs::path out_cpp = argv[1], out_h = argv[2];
  const std::string ns = argv[3];
  const fs::path root = fs::weakly_canonical(argv[4]);
  std::vector<fs::path> files;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--dir=")) {
      const fs::path dir = arg.substr(6);
      if (!fs::is_directory(dir)) {
        std::cerr << "parlix_embed: no folder " << dir << "\n";
        return 1;
      }
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) found.push_back(fs::weakly_canonical(entry.path()));
      }
      // Directory iteration has no specified order; sorting makes the same tree give the same
      // output. Files named directly keep their command-line order.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(arg)) {
      files.push_back(fs::weakly_canonical(arg));
    }
  }

  std::ofstream h(out_h);
  h << "#pragma once\n#include \"base/embedded.h\"\n\nnamespace " << ns << " {\n"
    << "std::span<const parlix::EmbeddedFile> files();\n"
    << "const parlix::EmbeddedFile* find(std::string_view path);\n}\n";

  std::ofstream c(out_cpp);
  // The header is included by file name alone, so the compiler must find it beside the source or
  // on its include path.
  c << "#include \"" << out_h.filename().string() << "\"\n\nnamespace {\n";
  // The index names each array and its size, and the table below refers to them by it, so both
  // loops must walk the same unchanged list.
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    c << "alignas(16) const unsigned char data_" << i << "[] = {";
    for (size_t j = 0; j < bytes.size(); ++j) {
      if (j % 32 == 0) c << "\n";
      // Without the cast the stream would write the byte as a character: 65 has to come out as
      // "65", not "A".
      c << static_cast<unsigned>(bytes[j]) << ',';
    }
    // C++ allows no array of zero length, so an empty file gets one filler byte while its size
    // stays 0.
    if (bytes.empty()) c << "0";
    c << "};\nconstexpr std::size_t size_" << i << " = " << bytes.size() << ";\n";
  }
  c << "const parlix::EmbeddedFile table[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    // Both paths were made canonical, so symlinks and dots do not disturb the result: root /w/ui
    // and file /w/ui/js/a.js give "/js/a.js".
    const std::string rel = "/" + fs::relative(files[i], root).generic_string();
    c << "  {\"" << rel << "\", {data_" << i << ", size_" << i << "}, \"" << content_type(files[i]) << "\"},\n";
  }
  // The filler row again avoids a zero-length array; files() is written with the real count, 0, so
  // no lookup reaches it.
  if (files.empty()) c << "  {\"\", {}, \"\"},\n";
  // The generated find compares whole paths in table order, so callers must include the leading
  // slash, and the first of two equal paths wins.
  c << "};\n}  // namespace\n\nnamespace " << ns << " {\n"
    << "std::span<const parlix::EmbeddedFile> files() { return {table, " << files.size() << "}; }\n"
    << "const parlix::EmbeddedFile* find(std::string_view path) {\n"
    << "  for (const auto& f : files()) if (f.path == path) return &f;\n  return nullptr;\n}\n}\n";
  // An output that could not be opened leaves its stream failed, which becomes exit status 1.
  return c.good() && h.good() ? 0 : 1;
}
