/*
 * Makes what an updater test needs: signed data, release archives, a program folder and an HTTPS
 * server that offers them. A test typically packs entries with tar_gz(), signs the bytes with a
 * MinisignKey, and passes the signature to manifest() before publish() and serve() put both on the
 * server. tree_digest() turns an installed folder into text, so that two states of it can be
 * compared. Failures of minisign, of zlib or in making the key folder are thrown as exceptions.
 */
#include "tests/fakes/update/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/process/process.hpp"

namespace vtr::fakes {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run_tool(const std::vector<std::string>& args) {
  process::Command cmd("minisign", args);
  // With no input to read, a prompt from minisign cannot hold up the test.
  cmd.set_stdin(process::Stdio::null);
  auto ran = process::run_capture(cmd, std::chrono::seconds(20));
  if (!ran || !ran->status.success())
    throw std::runtime_error("minisign failed: " + (ran ? ran->err : ran.error()));
}

// Read in pieces: program folders hold large binaries.
std::string file_digest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  crypto::Sha256 h;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and sets the stream's fail state, so gcount() decides how
    // many bytes are hashed before the loop ends.
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return codec::hex_lower(h.finish());
}

// One gzip member holding `data`.
std::string gzip_member(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib would not start");
  // deflateBound() gives room for the worst case, so a single deflate() call with Z_FINISH has to
  // reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("zlib would not finish");
  return out;
}

// The ustar header of a regular file: libarchive's writer would insist on the data too.
std::string ustar_file_header(const std::string& name, std::uint64_t size) {
  // The block starts as zeros, so each text or number field put() leaves short is already ended by
  // a NUL.
  std::string h(512, '\0');
  auto put = [&](std::size_t at, std::string_view v) { std::memcpy(&h[at], v.data(), v.size()); };
  auto octal = [](std::uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, name.substr(0, 100));
  put(100, octal(0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  // Eleven octal digits hold sizes below 8 GiB. 64 MiB, for example, is written as 00400000000.
  put(124, octal(size, 11));
  put(136, octal(1'700'000'000, 11));
  h[156] = '0';
  // The explicit length keeps the NUL inside the magic. The literal is split because "\000" would
  // be read as one octal escape.
  put(257, std::string_view("ustar\0" "00", 8));
  // The checksum is summed with its own field taken as eight spaces. Afterwards six digits and a
  // NUL overwrite seven of them, and the last space stays.
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(sum, 6));
  h[154] = '\0';
  return h;
}

}  // namespace

MinisignKey::MinisignKey() {
  char tmpl[] = "/tmp/vtr-minisign-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
  dir_ = tmpl;
  // -W makes a key without a password, so sign() can run unattended.
  run_tool({"-G", "-W", "-p", dir_ + "/key.pub", "-s", dir_ + "/key.sec"});
  // The whole key file is encoded, its comment line included, not just the key line.
  public_b64_ = codec::base64_encode(slurp(dir_ + "/key.pub"));
}

MinisignKey::~MinisignKey() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string MinisignKey::sign(std::string_view data, bool legacy) const {
  // The counter is shared by all keys and atomic, so parallel calls never write to the same data
  // file.
  static std::atomic<int> n{0};
  const std::string file = dir_ + "/data" + std::to_string(n++);
  std::ofstream(file, std::ios::binary) << data;
  std::vector<std::string> args = {"-S", "-s", dir_ + "/key.sec", "-m", file, "-x", file + ".minisig",
                                   "-t", "release fixture"};
  if (legacy) args.push_back("-l");
  run_tool(args);
  return codec::base64_encode(slurp(file + ".minisig"));
}

namespace {

std::string tar(const std::vector<ArchiveEntry>& entries, bool gzip) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The last block is not padded to the full record size, so the stream ends right after the two
  // zero blocks that zero_bomb_tar_gz() cuts off.
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
    return static_cast<la_ssize_t>(len);
  };
  archive_write_open(a, &out, nullptr, write_cb, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Type::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link is a regular entry that carries a target and no data. Its content field holds
      // that target, as for a symlink, and the write below skips it.
      case ArchiveEntry::Type::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Type::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.type == ArchiveEntry::Type::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string tar_gz(const std::vector<ArchiveEntry>& entries) { return tar(entries, true); }

std::string zero_bomb_tar_gz(const std::vector<ArchiveEntry>& entries, const std::string& name, std::uint64_t size) {
  constexpr std::uint64_t kRun = 64ull << 20;
  constexpr std::size_t kEnd = 1024;  // the two zero blocks that end a tar stream
  // The data is made of whole copies of one compressed run, so only multiples of its length can be
  // reached.
  if (size % kRun != 0) throw std::invalid_argument("the size is not a multiple of 64 MiB");
  std::string head = tar(entries, false);
  // The end marker has to go, or a reader would stop before the large file's header that follows.
  head.resize(head.size() - kEnd);
  // Gzip members placed one after another unpack as a single stream, so the archive can be put
  // together from separately compressed pieces.
  std::string out = gzip_member(head + ustar_file_header(name, size));
  const std::string zeros = gzip_member(std::string(kRun, '\0'));
  // The run is compressed once and appended as often as needed: 1 GiB takes 16 copies and never
  // exists unpacked here. As 64 MiB is a multiple of 512, the file's data needs no padding before
  // the end marker.
  for (std::uint64_t done = 0; done < size; done += kRun) out += zeros;
  return out + gzip_member(std::string(kEnd, '\0'));
}

// Folders come before their contents, so the list can be unpacked in order. The marker in VERSION
// is the only content that tells two such folders with the same top apart.
std::vector<ArchiveEntry> program_folder(const std::string& top, const std::string& marker) {
  using T = ArchiveEntry::Type;
  return {
      {top, T::dir, "", 0755},
      {top + "/veltrane-desktop", T::file, "#!/bin/sh\nexit 0\n", 0755},
      {top + "/binaries", T::dir, "", 0755},
      {top + "/binaries/veltrane-runtime", T::file, "#!/bin/sh\nexit 0\n", 0755},
      {top + "/VERSION", T::file, marker + "\n", 0644},
  };
}

std::string tree_digest(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    // lstat() describes a symlink itself, so a link is recorded by its target and not by what it
    // points to.
    if (::lstat(p.c_str(), &st) != 0) continue;
    // The mode number holds both file type and permissions: a regular file with 0644 gives 33188.
    // Times and owners are left out, so they do not count as a difference.
    std::string line = fs::relative(p, root).string() + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) line += " " + file_digest(p);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p, ec).string();
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so sorting is what makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

UpdateServer::UpdateServer() {
  ServerOptions options;
  options.cert_file = ca_.cert_file();
  options.key_file = ca_.key_file();
  // The server is created in the body because its options need the certificate files of ca_ first.
  http_ = std::make_unique<FakeHttpServer>(options);
}

nlohmann::json UpdateServer::manifest(const std::string& version, const std::string& url,
                                      const std::string& signature, const std::optional<std::string>& notes) {
  struct utsname u {};
  ::uname(&u);
  nlohmann::json m = {{"version", version},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", {{std::string("linux-") + u.machine, {{"url", url}, {"signature", signature}}}}}};
  // Without notes the key is absent, not null.
  if (notes) m["notes"] = *notes;
  return m;
}

void UpdateServer::publish(const nlohmann::json& manifest) {
  http_->on("GET", "/downloads/latest.json", json_reply(200, manifest));
}

void UpdateServer::serve(const std::string& path, std::string bytes) {
  http_->on("GET", path, text_reply(200, std::move(bytes), "application/octet-stream"));
}

}  // namespace vtr::fakes
