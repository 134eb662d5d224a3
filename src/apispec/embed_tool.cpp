// Build-time tool: turns the API description into the source file that
// embeds it, as compact JSON, gzip-compressed, base64 text in pieces.
//
//   apispec_embed <description.json> <output.cpp>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "apispec/base64.hpp"
#include "support/error.hpp"

namespace {

// Short enough for any compiler's limit on one string literal.
constexpr std::size_t kPieceSize = 1024;

support::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Fail("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Key order is kept, so the embedded document reads like the source.
support::Result<std::string> Minify(const std::string& text) {
  try {
    return nlohmann::ordered_json::parse(text).dump();
  } catch (const nlohmann::json::exception& e) {
    return support::Fail(e.what());
  }
}

struct DeflateEnd {
  void operator()(z_stream* stream) const {
    deflateEnd(stream);
    delete stream;
  }
};

// A gzip member with no name and a zero time stamp, so that the output
// depends on the document alone.
support::Result<std::string> Gzip(std::string input) {
  auto owned = std::make_unique<z_stream>();
  if (deflateInit2(owned.get(), Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return support::Fail("cannot set up gzip compression");
  }
  std::unique_ptr<z_stream, DeflateEnd> stream(owned.release());
  stream->next_in = reinterpret_cast<Bytef*>(input.data());
  stream->avail_in = static_cast<uInt>(input.size());
  std::string output(deflateBound(stream.get(), stream->avail_in), '\0');
  stream->next_out = reinterpret_cast<Bytef*>(output.data());
  stream->avail_out = static_cast<uInt>(output.size());
  if (deflate(stream.get(), Z_FINISH) != Z_STREAM_END)
    return support::Fail("gzip compression failed");
  output.resize(stream->total_out);
  return output;
}

std::string SourceFile(const std::string& base64) {
  std::string source =
      "// Generated at build time from api/kelbix-core-api.json by apispec_embed; do not edit.\n"
      "#include \"apispec/api_description.hpp\"\n\n"
      "namespace apispec {\n"
      "namespace {\n\n"
      "constexpr const char* kSpecPieces[] = {\n";
  for (std::size_t at = 0; at < base64.size(); at += kPieceSize) {
    source += "    \"" + base64.substr(at, kPieceSize) + "\",\n";
  }
  source +=
      "};\n\n"
      "}  // namespace\n\n"
      "std::span<const char* const> specPieces() { return kSpecPieces; }\n\n"
      "}  // namespace apispec\n";
  return source;
}

support::Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return support::Fail("cannot write " + path);
  return {};
}

support::Status Embed(const std::string& input, const std::string& output) {
  auto text = ReadFile(input);
  if (!text) return std::unexpected(text.error());
  auto compact = Minify(*text);
  if (!compact) return std::unexpected(compact.error());
  auto compressed = Gzip(std::move(*compact));
  if (!compressed) return std::unexpected(compressed.error());
  return WriteFile(output, SourceFile(apispec::EncodeBase64(*compressed)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: apispec_embed <description.json> <output.cpp>\n";
    return 2;
  }
  if (auto embedded = Embed(argv[1], argv[2]); !embedded) {
    std::cerr << "apispec_embed: " << embedded.error().message << "\n";
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
