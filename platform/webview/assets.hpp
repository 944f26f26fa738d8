#pragma once
// The embedded asset table: files compressed with brotli at build time (vtr_embed_pages in
// EmbedPages.cmake), decompressed when a page or asset is requested.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.hpp"

namespace webview {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

struct Asset {
  std::string body;
  std::string mime;
};

class AssetTable {
 public:
  AssetTable(const EmbeddedFile* files, std::size_t count) : files_(files), count_(count) {}

  // Exact key lookup; a missing path is nothing, a damaged stream an error.
  vtr::Result<std::optional<Asset>> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::vector<std::string> paths() const;

 private:
  const EmbeddedFile* find(std::string_view path) const;
  const EmbeddedFile* files_;
  std::size_t count_;
};

// By file extension, case-insensitive; "application/octet-stream" when unknown.
std::string mime_for_path(std::string_view path);

vtr::Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                           std::size_t expected_size);

}  // namespace webview
