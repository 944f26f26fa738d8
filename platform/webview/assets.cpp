/*
 * Serves files held in a fixed in-memory table of brotli streams. A request for a path scans the
 * table, unpacks the stream in full, checks its length against the recorded one and pairs the
 * bytes with a MIME type taken from the path. Nothing unpacked is kept, so each request
 * decompresses again.
 */
#include "platform/webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace webview {

vtr::Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                           std::size_t expected_size) {
  // The deleter frees the decoder on every return below, the error ones included.
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return vtr::err("brotli decoder could not be created");
  std::string out;
  // Only a size hint: the loop stores however many bytes the stream yields, and get() compares the
  // total afterwards.
  out.reserve(expected_size);
  const uint8_t* next_in = data;
  size_t avail_in = size;
  char buf[16384];
  for (;;) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    size_t avail_out = sizeof buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append before looking at the result, because the call that reports success may also have
    // produced the last bytes.
    out.append(buf, sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    // next_in and avail_in carry on where the decoder stopped, while buf is reused from its start.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at once, so a wish for more means the stream ends early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return vtr::err("brotli stream is truncated");
    return vtr::err(std::string("brotli stream is damaged: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
  }
  if (avail_in != 0) return vtr::err("brotli stream has trailing bytes");
  return out;
}

// Keys match exactly, leading slash and case included; the first of two equal paths wins.
const EmbeddedFile* AssetTable::find(std::string_view path) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (path == files_[i].path) return &files_[i];
  return nullptr;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count_; ++i) out.emplace_back(files_[i].path);
  return out;
}

vtr::Result<std::optional<Asset>> AssetTable::get(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (!f) return std::optional<Asset>();
  auto body = brotli_decompress(f->data, f->size, f->original_size);
  if (!body) return vtr::err("embedded asset " + std::string(path) + ": " + body.error());
  if (body->size() != f->original_size)
    return vtr::err("embedded asset " + std::string(path) + " has the wrong size");
  return std::optional<Asset>(Asset{std::move(*body), mime_for_path(path)});
}

std::string mime_for_path(std::string_view path) {
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},
      {"webp", "image/webp"},       {"woff", "font/woff"},      {"woff2", "font/woff2"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  // Only the last path segment counts: "/v1.2/readme" has no extension, while "/.html" has "html".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

}  // namespace webview
