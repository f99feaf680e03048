/*
 * Converts between day numbers and calendar dates, and maps instants to local time and back for
 * one time zone. A Zone is filled once, from a zone file through load or else from its name read
 * as a POSIX rule, and its lookups only read that state. offset uses the transition table up to
 * its last entry and the rule after it. resolve goes the other way: it takes candidate offsets
 * from offsets_between and keeps those that offset confirms.
 */
#include "backup/schedule/local_time.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kw_backup::schedule {

// C++ division truncates toward zero, which would put second -1 into day 0; rounding down gives -1
// / 86400 = -1. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Howard Hinnant's days-from-civil algorithms, valid for the whole proleptic Gregorian calendar.
CivilDate civil(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of the
  // year and shifts no month.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era, 0 to 399. For day 0
  // of 1970, doe is 135080 and yoe 369; doy is then 306, mp 10, and the result 1970-01-01.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil. The day is not checked against the month: one past its end runs on into
// the next month.
std::int64_t day_number(CivilDate c) {
  const std::int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = c.month > 2 ? c.month - 3 : c.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Steps back one day from the first of the next month, so leap years need no case of their own:
// for February 2024 it gives 29.
unsigned days_in_month(std::int64_t year, unsigned month) {
  CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
  return civil(day_number(next) - 1).day;
}

// Rounding down keeps the result in 0 to 6 before 1970 too: day -4 gives -1 + 7 = 6, a Sunday.
unsigned weekday(std::int64_t day) {
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>(day + 3 - floor_div(day + 3, 7) * 7);
}

namespace {

constexpr std::size_t max_zone_file = 1 << 20;

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  // One byte more than the limit, so that a file that is too long can be told from one that just
  // fits.
  bytes.resize(max_zone_file + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so only bad counts as an error.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > max_zone_file) return std::nullopt;
  return bytes;
}

// A zone name names a file below the zone folder, never a way out of it.
bool plain_name(const std::string& name) {
  // Joining an absolute path to the folder would drop the folder altogether.
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : std::filesystem::path(name)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// be, byte and skip do not check bounds; the caller must first ask has for all the bytes it is
// about to take.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool has(std::size_t n) const { return b_.size() - i_ >= n; }
  std::int64_t be(std::size_t n) {  // big-endian signed
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v << 8 | static_cast<unsigned char>(b_[i_ + k]);
    i_ += n;
    // Extends the sign of a shorter number: the four bytes FF FF F1 F0 become -3600. The n < 8
    // test also avoids a shift by 64, which is undefined.
    if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~std::uint64_t{0} << (8 * n);
    return static_cast<std::int64_t>(v);
  }
  unsigned char byte() { return static_cast<unsigned char>(b_[i_++]); }
  void skip(std::size_t n) { i_ += n; }
  std::string_view rest() const { return b_.substr(i_); }

 private:
  std::string_view b_;
  std::size_t i_ = 0;
};

}  // namespace

Zone::Zone(const std::string& name) {
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path folder = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  if (plain_name(name)) {
    if (auto z = from_file(folder / name)) {
      *this = std::move(*z);
      return;
    }
  }
  rule_ = PosixRule::parse(name);  // none: UTC
}

std::optional<Zone> Zone::from_file(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  Zone z;
  if (!z.load(*bytes)) return std::nullopt;
  return z;
}

// TZif (RFC 8536): version 1 data with 32-bit times, then for version 2 and later the same with 64-bit times and
// a footer holding the POSIX rule for times after the last transition.
bool Zone::load(std::string_view bytes) {
  Reader r(bytes);
  for (int block = 1;; ++block) {
    // The header is 44 bytes: 4 magic, 1 version, 15 reserved and six 4-byte counts.
    if (!r.has(44) || r.rest().substr(0, 4) != "TZif") return false;
    r.skip(4);
    const unsigned char version = r.byte();
    r.skip(15);
    std::int64_t counts[6];
    for (auto& c : counts) {
      c = r.be(4);
      // The cap also keeps the size computed below far from overflow.
      if (c < 0 || c > 100000) return false;
    }
    const auto [isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt] =
        std::array<std::size_t, 6>{static_cast<std::size_t>(counts[0]), static_cast<std::size_t>(counts[1]),
                                   static_cast<std::size_t>(counts[2]), static_cast<std::size_t>(counts[3]),
                                   static_cast<std::size_t>(counts[4]), static_cast<std::size_t>(counts[5])};
    const std::size_t t = block == 1 ? 4 : 8;
    // type_offset[0] is read below, so there must be at least one type.
    if (typecnt == 0) return false;
    const std::size_t size = timecnt * t + timecnt + typecnt * 6 + charcnt + leapcnt * (t + 4) + isstdcnt + isutcnt;
    if (!r.has(size)) return false;
    if (block == 1 && version >= '2') {
      r.skip(size);  // the 64-bit block follows
      continue;
    }
    std::vector<std::int64_t> times(timecnt);
    for (auto& x : times) x = r.be(t);
    std::vector<unsigned> index(timecnt);
    for (auto& x : index) {
      x = r.byte();
      // The value indexes type_offset below.
      if (x >= typecnt) return false;
    }
    std::vector<std::int64_t> type_offset(typecnt);
    for (auto& o : type_offset) {
      o = r.be(4);
      r.skip(2);
    }
    r.skip(charcnt + leapcnt * (t + 4) + isstdcnt + isutcnt);
    // The binary searches in offset and offsets_between need ascending times.
    if (!std::is_sorted(times.begin(), times.end())) return false;
    times_ = std::move(times);
    offsets_.clear();
    for (unsigned k : index) offsets_.push_back(type_offset[k]);
    initial_ = type_offset[0];
    rule_.reset();
    if (block > 1) {
      std::string_view footer = r.rest();
      if (footer.size() >= 2 && footer.front() == '\n') {
        footer.remove_prefix(1);
        auto end = footer.find('\n');
        // An empty footer leaves no rule, and the last transition's offset then holds for good.
        if (end != std::string_view::npos && end > 0) rule_ = PosixRule::parse(footer.substr(0, end));
      }
    }
    return true;
  }
}

std::int64_t Zone::offset(std::int64_t instant) const {
  if (times_.empty() || instant > times_.back()) {
    if (rule_) return rule_->offset(instant);
    return times_.empty() ? initial_ : offsets_.back();
  }
  // Finds the first transition after the instant, so a transition's own second already has the new
  // offset.
  auto after = std::upper_bound(times_.begin(), times_.end(), instant);
  if (after == times_.begin()) return initial_;
  return offsets_[static_cast<std::size_t>(after - times_.begin()) - 1];
}

// Every offset in force at some instant of [from, to].
std::vector<std::int64_t> Zone::offsets_between(std::int64_t from, std::int64_t to) const {
  std::vector<std::int64_t> out{offset(from)};
  auto first = std::upper_bound(times_.begin(), times_.end(), from);
  for (auto it = first; it != times_.end() && *it <= to; ++it) {
    out.push_back(offsets_[static_cast<std::size_t>(it - times_.begin())]);
  }
  // Rule changes earlier than the last table entry may add offsets that were not in force; resolve
  // tests each one, so they do no harm.
  if (rule_ && rule_->dst_offset && (times_.empty() || to > times_.back())) {
    const std::int64_t year = civil(floor_div(from, 86400)).year;
    // The window may cross New Year, so the neighbouring years are tried as well.
    for (std::int64_t y = year - 1; y <= year + 1; ++y) {
      auto [on, off] = rule_->changes(y);
      if (on > from && on <= to) out.push_back(*rule_->dst_offset);
      if (off > from && off <= to) out.push_back(rule_->std_offset);
    }
  }
  return out;
}

std::optional<std::int64_t> Zone::resolve(std::int64_t wall) const {
  // Every instant whose local time is `wall` lies within a day of it, and its offset is one of those in force
  // somewhere in that window; an offset counts when it maps back onto `wall`.
  constexpr std::int64_t window = 26 * 3600;
  std::optional<std::int64_t> best;
  for (std::int64_t o : offsets_between(wall - window, wall + window)) {
    const std::int64_t t = wall - o;
    // If clocks go from +3600 to +7200 at instant T, wall time T + 5400 gives T + 1800 and T -
    // 1800; neither has the offset it was computed with, so nothing is returned. When clocks go
    // back, both candidates can pass and the later wins.
    if (offset(t) == o && (!best || t > *best)) best = t;
  }
  return best;
}

}  // namespace kw_backup::schedule
