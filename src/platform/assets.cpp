/*
 * Serves the files built into the program: lookup by path, unpacking and content type. `find`
 * compares paths exactly, so the caller passes the key as stored, leading slash included. The
 * entry it returns goes to `decompress`, which yields the file's bytes or an error, while
 * `mime_type` works from the path alone and needs no entry.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tirn::platform {

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  // One byte of spare room tells a stream longer than recorded from an exact fit.
  std::string out(asset.size + 1, '\0');
  // In: the room in the buffer; out: the bytes produced. With a recorded size of 10 the room is
  // 11, so an 11-byte stream decodes but fails the size comparison, and a 12-byte one already
  // fails in the decoder.
  std::size_t written = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
    return Error{"embedded asset " + std::string(asset.path) + " is corrupt"};
  out.resize(written);
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto ext = path.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i) {
      char c = ext[i];
      // The table is lower case, so folding the path's side alone lets ".PNG" match ".png".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == e[i];
    }
    if (same) return type;
  }
  return "application/octet-stream";
}

bool is_document(std::string_view path) { return mime_type(path) == "text/html"; }

}  // namespace tirn::platform
