/*
 * Turns a byte stream in server-sent events format into records, wherever the chunks are cut.
 * Parser::feed gathers bytes into line_ and passes each finished line to line_done, which fills
 * event_, data_ and id_ until a blank line completes the record. That state outlives a feed call,
 * so chunks must arrive in order.
 */
#include "common/text/text.hpp"
#include "desktop/account/events.hpp"

namespace vtr::events {
namespace {

bool event_name_ok(std::string_view v) {
  if (v.size() > 100) return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool event_id_ok(std::string_view v) {
  if (v.size() > 200) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

vtr::Status Parser::line_done(std::vector<Parsed>& out) {
  std::string line = std::move(line_);
  line_.clear();
  if (!text::is_valid_utf8(line)) return vtr::err("a line is not UTF-8");
  if (line.empty()) {
    Parsed p;
    p.event = event_.empty() ? "message" : event_;
    // Puts a newline between data lines and none at the end: "a" and "b" give "a\nb".
    for (std::size_t i = 0; i < data_.size(); ++i) p.data += (i ? "\n" : "") + data_[i];
    p.id = std::move(id_);
    out.push_back(std::move(p));
    data_.clear();
    event_.clear();
    id_.reset();
    size_ = 0;
    return {};
  }
  if (line.front() == ':') return {};
  std::size_t colon = line.find(':');
  std::string_view field = std::string_view(line).substr(0, colon);
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    if (!event_name_ok(value)) return vtr::err("an event name is not allowed");
    event_ = value;
  } else if (field == "data") {
    data_.emplace_back(value);
  } else if (field == "id") {
    if (!event_id_ok(value)) return vtr::err("an event id is not allowed");
    id_ = std::string(value);
  }
  return {};
}

vtr::Result<std::vector<Parsed>> Parser::feed(std::string_view bytes) {
  std::vector<Parsed> out;
  for (char c : bytes) {
    if (after_cr_) {
      // The CR already ended the line, so an LF right after it is part of the same ending, even as
      // the first byte of the next chunk. Otherwise CRLF would add a blank line and complete the
      // record early.
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      if (auto done = line_done(out); !done) return vtr::err(done.error());
      continue;
    }
    line_ += c;
    // Counts over the whole record, comment lines included and line endings not; only a blank line
    // resets it.
    if (++size_ > kMaxRecordBytes) return vtr::err("a record is over 1 MiB");
  }
  return out;
}

}  // namespace vtr::events
