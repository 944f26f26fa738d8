// Draws the application's logo at build time: a black line drawing on white of a memory card
// above a shallow smile, written as a 500 x 500 opaque RGBA PNG.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The drawing's coordinates and widths are in units of this 500-unit square; main scales them to
// the requested size.
constexpr int kSize = 500;
constexpr double kPi = 3.14159265358979323846;

struct Pt {
  double x, y;
};

// A line through the points in order, with width as its full thickness; closed also joins the last
// point to the first.
struct Stroke {
  std::vector<Pt> points;
  bool closed;
  double width;
};

double segment_distance(Pt p, Pt a, Pt b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  // t is the place along a to b nearest to p, and clamping it keeps that place on the segment,
  // which gives strokes round ends. For a (0,0), b (10,0) and p (13,4), t falls from 1.3 to 1 and
  // the distance is 5. A segment of no length is measured from a.
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

void arc(std::vector<Pt>& out, Pt c, double r, double from, double to, int steps) {
  // Both ends are included, so this adds steps + 1 points, and steps must not be zero. As y grows
  // downwards, rising angles run clockwise in the image.
  for (int i = 0; i <= steps; ++i) {
    double a = from + (to - from) * i / steps;
    out.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
}

// The card outline, clockwise from the top left: rounded corners, the upper right corner cut
// off, and a small rectangular notch in each side.
std::vector<Pt> card_outline() {
  const double l = 150, r = 350, t = 55, b = 325, rad = 20, cut = 55;
  const double notch_top = 180, notch_bottom = 215, notch_depth = 12;
  std::vector<Pt> p;
  // Runs from (150, 75) to (170, 55), the left end and the top end of the corner.
  arc(p, {l + rad, t + rad}, rad, kPi, 1.5 * kPi, 12);
  p.push_back({r - cut, t});
  p.push_back({r, t + cut});
  p.push_back({r, notch_top});
  p.push_back({r - notch_depth, notch_top});
  p.push_back({r - notch_depth, notch_bottom});
  p.push_back({r, notch_bottom});
  arc(p, {r - rad, b - rad}, rad, 0, 0.5 * kPi, 12);
  arc(p, {l + rad, b - rad}, rad, 0.5 * kPi, kPi, 12);
  p.push_back({l, notch_bottom});
  p.push_back({l + notch_depth, notch_bottom});
  p.push_back({l + notch_depth, notch_top});
  p.push_back({l, notch_top});
  // The left edge from (150, 180) back up to (150, 75) is not listed; the closed stroke draws it.
  return p;
}

std::vector<Stroke> drawing() {
  std::vector<Stroke> strokes;
  strokes.push_back({card_outline(), true, 12});
  // Eight contact bars along the upper edge, left of the cut corner.
  for (int i = 0; i < 8; ++i) {
    // The last bar stands at 178 + 7 * 15.5 = 286.5 and reaches 290 with half its width, short of
    // the cut that starts at 295.
    double x = 178 + i * 15.5;
    strokes.push_back({{{x, 82}, {x, 118}}, false, 7});
  }
  // The smile: a shallow circular arc whose middle hangs lowest.
  std::vector<Pt> smile;
  const double half = 110, sag = 32;
  // The radius of a circle from half its chord and its sag: (12100 + 1024) / 64 = 205.0625. The
  // centre then lies at y = 221.9375, which puts the arc's ends at y 395 and its lowest point at
  // 427.
  const double radius = (half * half + sag * sag) / (2 * sag);
  const Pt centre{250, 395 + sag - radius};
  const double span = std::asin(half / radius);
  // The angles fall, so the points run from the left end to the right one.
  arc(smile, centre, radius, 0.5 * kPi + span, 0.5 * kPi - span, 48);
  strokes.push_back({smile, false, 12});
  return strokes;
}

void put_u32(std::string& out, std::uint32_t v) {
  // PNG stores integers with the high byte first: 500 becomes 00 00 01 F4.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum covers the type and the data.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <out.png> [size]\n", argv[0]);
    return 2;
  }
  // Other sizes (the launcher's icons) draw the same lines to scale, none thinner than a pixel.
  const int size = argc == 3 ? std::atoi(argv[2]) : kSize;
  // atoi turns text that is no number into 0, which this range refuses as well. Without a size
  // argument the value is 500, so the message below reads argv[2] only when it was given.
  if (size < 8 || size > 4096) {
    std::fprintf(stderr, "logo: size %s out of range\n", argv[2]);
    return 2;
  }
  const double scale = static_cast<double>(size) / kSize;
  std::vector<Stroke> strokes = drawing();
  for (auto& s : strokes) {
    for (auto& p : s.points) p = {p.x * scale, p.y * scale};
    s.width = std::max(s.width * scale, 1.0);
  }
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size) * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < size; ++x) {
      // Distances are measured from the pixel's centre.
      Pt p{x + 0.5, y + 0.5};
      double ink = 0;
      for (const auto& s : strokes) {
        std::size_t n = s.points.size();
        std::size_t segs = s.closed ? n : n - 1;
        double d = 1e9;
        for (std::size_t i = 0; i < segs; ++i) d = std::min(d, segment_distance(p, s.points[i], s.points[(i + 1) % n]));
        // Coverage fades over one pixel at the edge: a width of 12 gives full ink up to a distance
        // of 5.5, half at 6 and none from 6.5. Taking the maximum keeps crossing strokes from
        // adding up.
        ink = std::max(ink, std::clamp(s.width / 2 + 0.5 - d, 0.0, 1.0));
      }
      auto level = static_cast<char>(static_cast<unsigned char>(std::lround(255 * (1 - ink))));
      raw.append(3, level);
      raw.push_back(static_cast<char>(0xff));
    }
  }

  // compress2 needs the worst-case size as room and then replaces packed_size with the real one,
  // hence the resize afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    std::fprintf(stderr, "logo: deflate failed\n");
    return 1;
  }
  packed.resize(packed_size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(size));
  put_u32(ihdr, static_cast<std::uint32_t>(size));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive, not interlaced
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // A failed open or write leaves the stream in a failed state, so this one check covers them too.
  if (!out.flush()) {
    std::fprintf(stderr, "logo: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
