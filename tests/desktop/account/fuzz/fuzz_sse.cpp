// libFuzzer target: the event-stream parser gives the same records and the same fault however
// the bytes are cut into reads. The first input byte seeds the cut points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/account/events.hpp"

namespace {

struct Outcome {
  std::vector<vtr::events::Parsed> records;
  bool fault = false;
};

bool same(const vtr::events::Parsed& a, const vtr::events::Parsed& b) {
  return a.event == b.event && a.data == b.data && a.id == b.id;
}

// Records of the reads before a faulting one; a faulting read delivers nothing.
Outcome feed(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  vtr::events::Parser parser;
  Outcome out;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    auto got = parser.feed(std::string_view(bytes).substr(at, end - at));
    if (!got) {
      out.fault = true;
      return out;
    }
    for (auto& r : *got) out.records.push_back(std::move(r));
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 7 + 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> cuts, every;
  for (std::size_t i = step; i < bytes.size(); i += step + (i % 3)) cuts.push_back(i);
  for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
  const Outcome whole = feed(bytes, {}), split = feed(bytes, cuts), bytewise = feed(bytes, every);
  if (whole.fault != split.fault || whole.fault != bytewise.fault) {
    std::fprintf(stderr, "a fault depends on the cut\n");
    std::abort();
  }
  // Without a fault every cut gives the same records; with one, a cut may deliver a prefix of
  // what the finest cut delivered before its fault.
  for (const Outcome* o : {&split, &whole}) {
    if (!whole.fault && o->records.size() != bytewise.records.size()) std::abort();
    if (o->records.size() > bytewise.records.size()) std::abort();
    for (std::size_t i = 0; i < o->records.size(); ++i)
      if (!same(o->records[i], bytewise.records[i])) {
        std::fprintf(stderr, "record %zu depends on the cut\n", i);
        std::abort();
      }
  }
  return 0;
}
