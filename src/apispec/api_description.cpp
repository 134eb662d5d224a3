/*
 * Rebuilds the document from its pieces: they are joined, decoded from base64 and inflated, and
 * the first failure ends the work. Inflating goes through a fixed-size chunk in a loop, since the
 * output size is not known beforehand. The zlib stream sits in an owning pointer, so each early
 * return releases it.
 */
#include "apispec/api_description.hpp"

#include <zlib.h>

#include <array>
#include <memory>

#include "apispec/base64.hpp"

namespace apispec {
namespace {

struct InflateEnd {
  void operator()(z_stream* stream) const {
    inflateEnd(stream);
    delete stream;
  }
};
using InflateStream = std::unique_ptr<z_stream, InflateEnd>;

// zlib's own text when it has one, else a description of the return code.
std::string ZlibReason(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  if (code == Z_BUF_ERROR) return "unexpected end of compressed data";
  return zError(code);
}

// 16 + MAX_WBITS makes zlib expect, and check, a gzip wrapper.
support::Result<InflateStream> OpenGzip(std::string& input) {
  // make_unique zeroes the struct; the null allocator fields tell zlib to use its own.
  auto stream = std::make_unique<z_stream>();
  // The stream points into the caller's string without copying it, so `input` must stay alive and
  // unchanged while inflating.
  stream->next_in = reinterpret_cast<Bytef*>(input.data());
  stream->avail_in = static_cast<uInt>(input.size());
  if (const int code = inflateInit2(stream.get(), 16 + MAX_WBITS); code != Z_OK) {
    return support::Fail(ZlibReason(*stream, code));
  }
  // Only a stream that was set up gets the deleter that calls inflateEnd; on the failure path
  // above, plain delete is enough.
  return InflateStream(stream.release());
}

support::Result<std::string> Gunzip(std::string input) {
  auto stream = OpenGzip(input);
  if (!stream) return std::unexpected(stream.error());
  std::string output;
  std::array<char, 16 * 1024> chunk{};
  int code = Z_OK;
  while (code != Z_STREAM_END) {
    (*stream)->next_out = reinterpret_cast<Bytef*>(chunk.data());
    (*stream)->avail_out = static_cast<uInt>(chunk.size());
    code = inflate(stream->get(), Z_NO_FLUSH);
    // Truncated input ends here: with nothing left to read, inflate returns Z_BUF_ERROR, so the
    // loop cannot spin.
    if (code != Z_OK && code != Z_STREAM_END) return support::Fail(ZlibReason(**stream, code));
    // avail_out is the space left over: 384 left of 16384 means 16000 new bytes.
    output.append(chunk.data(), chunk.size() - (*stream)->avail_out);
  }
  // inflate stops at the end of the first gzip member, so whatever follows it is still counted in
  // avail_in.
  if ((*stream)->avail_in != 0) return support::Fail("data after the end of the compressed stream");
  return output;
}

}  // namespace

support::Result<std::string> decodeSpec(std::span<const char* const> pieces) {
  std::string joined;
  for (const char* piece : pieces) joined += piece;
  auto compressed = DecodeBase64(joined);
  if (!compressed)
    return support::Fail("error base64 decoding spec: " + compressed.error().message);
  auto document = Gunzip(std::move(*compressed));
  if (!document) return support::Fail("error decompressing spec: " + document.error().message);
  return document;
}

const support::Result<std::string>& EmbeddedApiDescription() {
  static const support::Result<std::string> kept = decodeSpec(specPieces());
  return kept;
}

}  // namespace apispec
