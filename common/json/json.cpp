/*
 * Turns JSON values into text and text into JSON values, and reads typed fields out of parsed
 * objects, for both the sorted and the insertion-ordered value type of nlohmann::json. Writing
 * walks a value recursively and appends to one string, noting the first problem while still
 * finishing the text. Parsing feeds the library's events to a handler that builds the tree and can
 * stop at a duplicate key, excess depth or an oversized integer. Field readers share one lookup
 * and differ only in a small conversion function. Failures are returned as results, and parsing
 * turns standard exceptions into errors as well.
 */
#include "common/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

namespace vtr::json {

WriteOptions compact() { return WriteOptions{}; }

// Sorting makes the text independent of insertion order, so two ordered objects with the same
// fields in a different order are written alike.
WriteOptions compact_sorted() {
  WriteOptions o;
  o.sort_keys = true;
  return o;
}

// The item separator is left at its default because the line break after each item comes from
// Writer::newline, not from the separator.
WriteOptions indent2() {
  WriteOptions o;
  o.indent = 2;
  o.key_separator = ": ";
  return o;
}

// Same layout as Python's json.dumps without arguments: one line, a space after commas and colons,
// and everything outside ASCII escaped.
WriteOptions python_default() {
  WriteOptions o;
  o.ensure_ascii = true;
  o.item_separator = ", ";
  o.key_separator = ": ";
  return o;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns its length; cp is -1 when the bytes are not a
// well-formed sequence, in which case the length covers the maximal ill-formed prefix (so
// each bad sequence becomes one U+FFFD).
std::size_t decode_utf8(std::string_view s, std::size_t i, long& cp) {
  // The caller must pass i < s.size(); only the bytes after the first are checked against the end
  // here.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  // Allowed range of the next byte. A few lead bytes narrow it for the second byte to shut out
  // overlong forms, surrogates and values above U+10FFFF; later bytes use the full 80..BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  long value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5..FF can't start a sequence, so each is consumed
    // alone.
    cp = -1;
    return 1;
  }
  std::size_t n = 1;
  for (int k = 0; k < need; ++k) {
    if (i + n >= s.size()) {
      cp = -1;
      // Text ended inside the sequence; n covers the bytes that were fine so far.
      return n;
    }
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) {
      cp = -1;
      // The offending byte is not counted, so the caller looks at it again as a new start. In E2
      // 82 followed by a quote, the length is 2 and the quote still gets escaped.
      return n;
    }
    // The narrowed range applied to the second byte only.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
    ++n;
  }
  cp = value;
  return n;
}

// Writes exactly four lowercase hex digits; bits above the low 16 would be dropped, so larger code
// points must be split into surrogates first.
void append_u16(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Returns false when the text held invalid UTF-8 (each bad sequence was written as U+FFFD).
bool write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  bool valid = true;
  out += '"';
  // No increment in the header: each branch advances by what it consumed, one byte for ASCII or
  // the decoded length otherwise.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // JSON requires control characters below 0x20 to be escaped. DEL is legal as it is and
          // is escaped only in ASCII mode.
          if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
            append_u16(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    long cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (cp < 0) {
      valid = false;
      cp = 0xFFFD;
      if (!ensure_ascii) {
        out += "\xEF\xBF\xBD";
        i += n;
        continue;
      }
    } else if (!ensure_ascii) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (cp > 0xFFFF) {
      const long v = cp - 0x10000;
      append_u16(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_u16(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      append_u16(out, static_cast<unsigned>(cp));
    }
    i += n;
  }
  out += '"';
  return valid;
}

// Shortest round-trip digits laid out the way Python's float repr does: positional notation
// while the decimal exponent is in [-4, 16), scientific with a signed two-digit-minimum
// exponent otherwise, and ".0" on integral values.
void write_float(std::string& out, double d) {
  // Zero is handled apart because -0.0 == 0 is true and only signbit tells them apart. The value
  // must be finite: infinity and NaN have no exponent to split below, and Writer filters them out
  // first.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back to the same double.
  // Forcing scientific form gives one shape to take apart: 1234.5 becomes 1.2345e+03.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
  // and up.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int ndigits = static_cast<int>(digits.size());
  const int decpt = exp10 + 1;  // digits before the decimal point
  // Same as an exponent from -4 to 15: 0.0001 has decpt -3 and stays positional, while 0.00001 has
  // decpt -4 and becomes 1e-05.
  if (decpt > -4 && decpt <= 16) {
    // Only zeros before the first digit: 0.00012 has digits 12 and decpt -3, giving "0." + "000" +
    // "12".
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= ndigits) {
      // All digits lie left of the point: 1500 has digits 15 and decpt 4, so two zeros are added
      // and the result is 1500.0.
      out += digits;
      out.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12.5 has digits 125 and decpt 2.
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<std::size_t>(decpt));
    }
    return;
  }
  // One digit before the point and a padded exponent: 0.00000015 becomes 1.5e-07. With a single
  // digit the point is left out, as in 1e+16.
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  const int mag = exp10 < 0 ? -exp10 : exp10;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

// The buffer has room to spare, as a 64-bit integer takes at most 20 characters including its
// sign.
template <class Int>
void write_int(std::string& out, Int v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Serializes one value. It keeps a reference to the options, so they must outlive it, and output
// accumulates, so one Writer serves one run. A problem does not stop the walk: a substitute is
// written and the first message kept, which lets the same class serve both dump and try_dump.
template <class J>
class Writer {
 public:
  explicit Writer(const WriteOptions& o) : o_(o) {}

  bool run(const J& v) {
    write(v, 0);
    if (o_.trailing_newline) out_ += '\n';
    // An empty message is the success mark, so fail() must never be given an empty text.
    return error_.empty();
  }
  std::string& out() { return out_; }
  const std::string& error() const { return error_; }

 private:
  void fail(const char* why) {
    // Later problems are dropped so that the message names the first one in writing order.
    if (error_.empty()) error_ = why;
  }

  void newline(int depth) {
    // A negative indent means everything on one line; zero would still break lines, just without
    // leading spaces.
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(o_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void string(std::string_view s) {
    if (!write_string(out_, s, o_.ensure_ascii)) fail("cannot write JSON: a string is not valid UTF-8");
  }

  // Recurses once per nesting level, so call stack use grows with the depth of the value. depth
  // only affects indentation.
  void write(const J& v, int depth) {
    using T = typename J::value_t;
    switch (v.type()) {
      case T::null: out_ += "null"; break;
      case T::boolean: out_ += v.template get<bool>() ? "true" : "false"; break;
      case T::number_integer: write_int(out_, v.template get<std::int64_t>()); break;
      case T::number_unsigned: write_int(out_, v.template get<std::uint64_t>()); break;
      case T::number_float: {
        const double d = v.template get<double>();
        if (std::isfinite(d)) {
          write_float(out_, d);
        } else {
          fail("cannot write JSON: NaN and infinity have no JSON form");
          out_ += "null";
        }
        break;
      }
      case T::string: string(v.template get_ref<const typename J::string_t&>()); break;
      case T::array: {
        // Empty containers are written closed at once, so indented output has no line break
        // between their brackets.
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += o_.item_separator;
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        // Back at the container's own depth, which lines the closing bracket up with the line that
        // opened it.
        newline(depth);
        out_ += ']';
        break;
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        // Sorting pointers leaves the const value untouched and avoids copying whole subtrees.
        std::vector<const typename J::object_t::value_type*> items;
        items.reserve(obj.size());
        for (const auto& kv : obj) items.push_back(&kv);
        // std::string compares as unsigned bytes: UTF-8 byte order is code point order.
        if (o_.sort_keys) {
          std::stable_sort(items.begin(), items.end(),
                           [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        out_ += '{';
        bool first = true;
        for (const auto* kv : items) {
          if (!first) out_ += o_.item_separator;
          first = false;
          newline(depth + 1);
          string(kv->first);
          out_ += o_.key_separator;
          write(kv->second, depth + 1);
        }
        newline(depth);
        out_ += '}';
        break;
      }
      case T::binary:
      case T::discarded:
      default:
        fail("cannot write JSON: value has no JSON form");
        // Keeps the text well-formed for callers that ignore the error.
        out_ += "null";
        break;
    }
  }

  const WriteOptions& o_;
  std::string out_;
  std::string error_;
};

// Ignores the outcome of run(): invalid UTF-8 shows up as U+FFFD, and non-finite numbers or values
// without a JSON form as null. The move takes the buffer out of the Writer, which is about to be
// destroyed.
template <class J>
std::string dump_any(const J& v, const WriteOptions& o) {
  Writer<J> w(o);
  w.run(v);
  return std::move(w.out());
}

// Strict counterpart of dump_any: after any substitution the text is discarded and only the first
// error is returned.
template <class J>
vtr::Result<std::string> try_dump_any(const J& v, const WriteOptions& o) {
  Writer<J> w(o);
  if (!w.run(v)) return vtr::err(w.error());
  return std::move(w.out());
}

// Builds the value from parser events so that repeated keys, nesting depth and number range
// can be checked while parsing.
template <class J>
class Builder {
 public:
  using string_t = typename J::string_t;

  Builder(J& root, const ParseOptions& o) : root_(root), o_(o) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool b) { return put(J(b)); }
  bool number_integer(typename J::number_integer_t n) { return put(J(n)); }
  bool number_unsigned(typename J::number_unsigned_t n) { return put(J(n)); }
  // The library hands over the literal's own text, which tells 18446744073709551616 (refused
  // unless wide integers are allowed) from 1.5 or 1e3, which have a point or exponent.
  bool number_float(typename J::number_float_t x, const string_t& text) {
    // The parser falls back to a double only for integer literals that overflow 64 bits.
    if (!o_.wide_integers_as_float && text.find_first_of(".eE") == string_t::npos) {
      return fail("invalid JSON: integer out of the 64-bit range");
    }
    return put(J(x));
  }
  bool string(string_t& s) { return put(J(std::move(s))); }
  bool binary(typename J::binary_t&) { return fail("invalid JSON: binary value"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // Key events arrive only inside an open object, so the stack is not empty here.
    J& obj = *stack_.back();
    if (o_.reject_duplicates && obj.contains(k)) {
      std::string msg = "invalid JSON: duplicate key ";
      // Quoting through write_string escapes quotes and control characters in the key before it
      // enters the message.
      write_string(msg, k, false);
      return fail(std::move(msg));
    }
    // Creates the entry, or finds the existing one when duplicates are allowed, so the last value
    // wins. The slot stays valid because its value is placed before another key can be added to
    // this object.
    slot_ = &obj[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const std::exception& ex) {
    // A literal such as 1e999 that overflows a double is reported as out_of_range; a fixed text
    // replaces the library's, which quotes the number.
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&ex) != nullptr) {
      return fail("invalid JSON: number out of range");
    }
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const std::size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    // The input excerpt could be a secret or broken UTF-8: keep it out of error texts.
    const std::string excerpt = "; last read: '" + last_token + "'";
    if (const std::size_t at = what.find(excerpt); at != std::string::npos) what.erase(at, excerpt.size());
    constexpr std::string_view kAt = "parse error at ";
    constexpr std::string_view kPlain = "parse error: ";
    if (what.starts_with(kAt)) return fail("invalid JSON at " + what.substr(kAt.size()));
    if (what.starts_with(kPlain)) return fail("invalid JSON: " + what.substr(kPlain.size()));
    return fail("invalid JSON: " + what);
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    // Returning false from an event makes the library stop, so a handler can end with return
    // fail(...).
    return false;
  }

  // Puts a value where the parse currently stands: as the root, at the end of the open array, or
  // in the slot chosen by the last key. The returned address lets open() descend into a container
  // after it has been moved into the tree.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(J&& empty) {
    // Checked before the container is added. With max_depth 2, [[1]] passes and [[[1]]] fails at
    // the third bracket; with 0 only scalars are accepted.
    if (static_cast<int>(stack_.size()) >= o_.max_depth) {
      return fail("invalid JSON: nesting deeper than " + std::to_string(o_.max_depth) + " levels");
    }
    stack_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  const ParseOptions& o_;
  // Open containers, outermost first. The pointers stay valid because only the innermost one
  // grows, and growth can move only its finished children, never a container still on the stack.
  std::vector<J*> stack_;
  J* slot_ = nullptr;
  std::string error_;
};

// The Builder writes straight into root, which is returned only after a full parse; on failure the
// partial tree is dropped. Text left over after the value is an error too, as sax_parse is strict
// by default.
template <class J>
vtr::Result<J> parse_any(std::string_view text, const ParseOptions& o) {
  try {
    J root;
    Builder<J> b(root, o);
    if (!J::sax_parse(text.begin(), text.end(), &b)) {
      return vtr::err(b.error().empty() ? std::string("invalid JSON") : b.error());
    }
    return root;
  } catch (const std::exception& e) {
    return vtr::err(std::string("invalid JSON: ") + e.what());
  }
}

// Absent key and non-object both give nullptr, so readers report either as missing. The pointer
// refers into obj and is good only while obj lives unchanged.
template <class J>
const J* find_field(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The reading rules of one result type; nullopt means the value has another type.
template <class J>
std::optional<std::string> as_string(const J& v) {
  if (!v.is_string()) return std::nullopt;
  return v.template get<std::string>();
}
template <class J>
std::optional<std::int64_t> as_int(const J& v) {
  // Unsigned must be tested first because is_number_integer() is also true for unsigned values.
  // 9223372036854775808 is refused here instead of turning negative. A float such as 1.0 is
  // refused even though it is whole.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::nullopt;
}
template <class J>
std::optional<std::uint64_t> as_uint(const J& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  // A value built in code may hold a non-negative number as signed, so the sign decides here, not
  // the stored type.
  if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}
template <class J>
std::optional<double> as_number(const J& v) {
  // Integers are accepted as well; above 2^53 the conversion to double may round.
  if (!v.is_number()) return std::nullopt;
  return v.template get<double>();
}
template <class J>
std::optional<bool> as_bool(const J& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.template get<bool>();
}
template <class J>
std::optional<const J*> as_object(const J& v) {
  if (!v.is_object()) return std::nullopt;
  return &v;
}
template <class J>
std::optional<const J*> as_array(const J& v) {
  if (!v.is_array()) return std::nullopt;
  return &v;
}

// Common path of the get_ readers. Null is told apart from a wrong type before the conversion
// runs, so `as` never sees a null.
template <class T, class J, class As>
vtr::Result<T, FieldError> required_field(const J& obj, std::string_view key, As as) {
  const J* v = find_field(obj, key);
  if (v == nullptr) return vtr::err(FieldError::missing);
  if (v->is_null()) return vtr::err(FieldError::null);
  std::optional<T> got = as(*v);
  if (!got) return vtr::err(FieldError::wrong_type);
  return std::move(*got);
}

// Absent and null both count as no value, but a present value of another type is still an error
// and is not silently skipped.
template <class T, class J, class As>
vtr::Result<std::optional<T>, FieldError> optional_field(const J& obj, std::string_view key, As as) {
  const J* v = find_field(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  std::optional<T> got = as(*v);
  if (!got) return vtr::err(FieldError::wrong_type);
  return got;
}

// Flattens the optional pointer: nullptr means absent or null. Nothing is lost, since the
// converters never yield a null pointer for a value they accept.
template <class J, class As>
vtr::Result<const J*, FieldError> optional_ptr(const J& obj, std::string_view key, As as) {
  auto r = optional_field<const J*>(obj, key, as);
  if (!r) return vtr::err(r.error());
  return r->value_or(nullptr);
}

}  // namespace

std::string dump(const nlohmann::json& value, const WriteOptions& options) { return dump_any(value, options); }
std::string dump(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return dump_any(value, options);
}
vtr::Result<std::string> try_dump(const nlohmann::json& value, const WriteOptions& options) {
  return try_dump_any(value, options);
}
vtr::Result<std::string> try_dump(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return try_dump_any(value, options);
}

vtr::Result<nlohmann::json> parse(std::string_view text, ParseOptions options) {
  return parse_any<nlohmann::json>(text, options);
}
vtr::Result<nlohmann::ordered_json> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_any<nlohmann::ordered_json>(text, options);
}

std::string describe(FieldError error, std::string_view key) {
  std::string quoted;
  write_string(quoted, key, false);
  switch (error) {
    case FieldError::missing: return "missing field " + quoted;
    case FieldError::null: return "field " + quoted + " is null";
    case FieldError::wrong_type: break;
  }
  // wrong_type leaves the switch to reach this line, so every path returns a text.
  return "field " + quoted + " has the wrong type";
}

// In the readers below, as_...<J> fixes the accepted type and the explicit template argument fixes
// the result type. Those returning const J* point into obj rather than copying the subtree.
template <class J>
vtr::Result<std::string, FieldError> get_string(const J& obj, std::string_view key) {
  return required_field<std::string>(obj, key, as_string<J>);
}
template <class J>
vtr::Result<std::int64_t, FieldError> get_int(const J& obj, std::string_view key) {
  return required_field<std::int64_t>(obj, key, as_int<J>);
}
template <class J>
vtr::Result<std::uint64_t, FieldError> get_uint(const J& obj, std::string_view key) {
  return required_field<std::uint64_t>(obj, key, as_uint<J>);
}
template <class J>
vtr::Result<double, FieldError> get_number(const J& obj, std::string_view key) {
  return required_field<double>(obj, key, as_number<J>);
}
template <class J>
vtr::Result<bool, FieldError> get_bool(const J& obj, std::string_view key) {
  return required_field<bool>(obj, key, as_bool<J>);
}
template <class J>
vtr::Result<const J*, FieldError> get_object(const J& obj, std::string_view key) {
  return required_field<const J*>(obj, key, as_object<J>);
}
template <class J>
vtr::Result<const J*, FieldError> get_array(const J& obj, std::string_view key) {
  return required_field<const J*>(obj, key, as_array<J>);
}

template <class J>
vtr::Result<std::optional<std::string>, FieldError> optional_string(const J& obj, std::string_view key) {
  return optional_field<std::string>(obj, key, as_string<J>);
}
template <class J>
vtr::Result<std::optional<std::int64_t>, FieldError> optional_int(const J& obj, std::string_view key) {
  return optional_field<std::int64_t>(obj, key, as_int<J>);
}
template <class J>
vtr::Result<std::optional<std::uint64_t>, FieldError> optional_uint(const J& obj, std::string_view key) {
  return optional_field<std::uint64_t>(obj, key, as_uint<J>);
}
template <class J>
vtr::Result<std::optional<double>, FieldError> optional_number(const J& obj, std::string_view key) {
  return optional_field<double>(obj, key, as_number<J>);
}
template <class J>
vtr::Result<std::optional<bool>, FieldError> optional_bool(const J& obj, std::string_view key) {
  return optional_field<bool>(obj, key, as_bool<J>);
}
template <class J>
vtr::Result<const J*, FieldError> optional_object(const J& obj, std::string_view key) {
  return optional_ptr(obj, key, as_object<J>);
}
template <class J>
vtr::Result<const J*, FieldError> optional_array(const J& obj, std::string_view key) {
  return optional_ptr(obj, key, as_array<J>);
}

// The reader templates are defined in this source file, so other files can link only to the
// instantiations listed here. A new reader needs a line in this list, and a new value type needs
// its own use of the macro.
#define VTR_JSON_FIELD_READERS(J)                                                                   \
  template vtr::Result<std::string, FieldError> get_string(const J&, std::string_view);             \
  template vtr::Result<std::int64_t, FieldError> get_int(const J&, std::string_view);               \
  template vtr::Result<std::uint64_t, FieldError> get_uint(const J&, std::string_view);             \
  template vtr::Result<double, FieldError> get_number(const J&, std::string_view);                  \
  template vtr::Result<bool, FieldError> get_bool(const J&, std::string_view);                      \
  template vtr::Result<const J*, FieldError> get_object(const J&, std::string_view);                \
  template vtr::Result<const J*, FieldError> get_array(const J&, std::string_view);                 \
  template vtr::Result<std::optional<std::string>, FieldError> optional_string(const J&, std::string_view); \
  template vtr::Result<std::optional<std::int64_t>, FieldError> optional_int(const J&, std::string_view);   \
  template vtr::Result<std::optional<std::uint64_t>, FieldError> optional_uint(const J&, std::string_view); \
  template vtr::Result<std::optional<double>, FieldError> optional_number(const J&, std::string_view);      \
  template vtr::Result<std::optional<bool>, FieldError> optional_bool(const J&, std::string_view);          \
  template vtr::Result<const J*, FieldError> optional_object(const J&, std::string_view);           \
  template vtr::Result<const J*, FieldError> optional_array(const J&, std::string_view);

VTR_JSON_FIELD_READERS(nlohmann::json)
VTR_JSON_FIELD_READERS(nlohmann::ordered_json)
#undef VTR_JSON_FIELD_READERS

bool nested_deeper_than(const nlohmann::json& value, int limit) {
  // An explicit work list replaces recursion, so a very deep value cannot exhaust the call stack.
  // The outermost container is level 1: [[1]] is deeper than limit 1 but not than limit 2.
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copies the entry, since pop_back destroys the original.
    auto [v, depth] = pending.back();
    pending.pop_back();
    // Only matters for a scalar at the top, which has no depth and passes any limit; scalar
    // children are never queued.
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *v)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// Names the kind of a value for use in messages. Scalars other than null also show their content,
// as in integer `3`, while containers give only their kind, which keeps the text short. Strings
// need no added quotes because the library's dump() supplies them.
std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case T::number_integer:
    case T::number_unsigned: return "integer `" + v.dump() + "`";
    case T::number_float: return "floating point `" + v.dump() + "`";
    case T::string: return "string " + v.dump();
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

}  // namespace vtr::json
