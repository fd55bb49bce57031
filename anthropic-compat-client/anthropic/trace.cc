// The wire trace: writing each exchange as lines, and reading them back.
#include "anthropic-compat-client/anthropic/trace.h"

#include "anthropic-compat-client/anthropic/redact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "sdk/support/text.h"
#include "sdk/support/utf8.h"

namespace orvane::anthropic {

namespace {

// Records each HTTP exchange as escaped text lines in one append-only file, and turns such text
// back into answers with chunk timings. Begin obtains the process-wide TraceFile and writes the
// request lines; every later item goes through Line, which stamps, escapes and hands one finished
// line to TraceFile::Write. ReadTrace reverses this line by line through ParseTraceLine, grouping
// lines by stream id. A stream's "request" line has to come first, because ReadTrace skips lines
// of a stream it has not seen begin. Once a write fails, the shared descriptor becomes -1 and
// later lines of all streams are dropped.
constexpr char kTraceVar[] = "ORVANE_KIMI_TRACE";

std::mutex g_log_mu;
std::function<void(std::string_view)> g_log;

void LogOnce(const std::string& msg) {
  // The sink is copied under the lock and called after its release, so a sink that calls
  // SetTraceLog does not deadlock.
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lock(g_log_mu);
    log = g_log;
  }
  if (log) log(msg);
}

// The credential headers keep their scheme word ("Bearer"), never the secret.
std::string MaskedValue(std::string_view name, std::string_view value) {
  if (!EqualFoldASCII(name, "authorization") && !EqualFoldASCII(name, "proxy-authorization") &&
      !EqualFoldASCII(name, "x-api-key")) {
    return std::string(value);
  }
  // "Bearer abc" has its space at 6 and becomes "Bearer ***". A value without a space may be the
  // secret itself, so it is masked whole, as x-api-key is even when it holds a space.
  std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos || EqualFoldASCII(name, "x-api-key")) return "***";
  return std::string(value.substr(0, sp)) + " ***";
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For 1714564800123456 the seconds are 1714564800 and the rest is 123456, giving
// 2024-05-01T12:00:00.123456Z. The zero padding keeps the 27 characters that ParseTime insists on.
std::string FormatTime(std::int64_t micros) {
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

bool ParseTime(std::string_view s, std::int64_t& micros) {
  // 2024-05-01T12:00:00.123456Z
  if (s.size() != 27 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[26] != 'Z') {
    return false;
  }
  // The number must fill its field: "5 " stops after one character and is refused.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  int y, mo, d, h, mi, se, us;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se) ||
      !num(20, 6, us)) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC, matching gmtime_r in FormatTime; mktime would shift the result
  // by the local time zone.
  micros = static_cast<std::int64_t>(timegm(&tm)) * 1000000 + us;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes TraceEscape. The size check refuses a lone quote, which would otherwise count as both the
// opening and the closing one.
Result<std::string> Unescape(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return Fail(Error("data is not in double quotes"));
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return Fail(Error("unescaped double quote in data"));
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == q.size()) return Fail(Error("data ends in a backslash"));
    switch (q[i]) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        // Both digits must lie inside the data: hi is -1 when fewer than two characters follow the
        // x, and then q[i + 2] is not read. For \x1b, hi is 1 and lo is 11, giving byte 27.
        int hi = i + 2 < q.size() ? HexDigit(q[i + 1]) : -1;
        int lo = hi < 0 ? -1 : HexDigit(q[i + 2]);
        if (lo < 0) return Fail(Error("bad \\x escape in data"));
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Stops on the second digit; the loop's own ++i then steps past it.
        i += 2;
        break;
      }
      default: return Fail(Errorf("unknown escape \\{} in data", q[i]));
    }
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // CR and LF are dropped at the back only, which removes the line end of a received header line.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The open trace file, shared by every stream of the process.
class TraceFile {
 public:
  TraceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TraceFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file named by the environment, once; null when tracing is off.
  static std::shared_ptr<TraceFile> Get() {
    // The static is initialised once even when threads race here. A null result is kept too, so a
    // failed open is not tried again.
    static std::shared_ptr<TraceFile> file = Open();
    return file;
  }

  // One whole line in one write. A failure gives the trace up for good.
  void Write(const std::string& line) {
    // Held across the whole loop: when write takes only part of a line, the rest must follow
    // before another thread of this process writes its own.
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as a failure as well, since retrying without progress could loop forever.
      if (n <= 0) {
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd_);
        // Makes later calls return early and keeps the destructor from closing a descriptor number
        // that may since belong to another file.
        fd_ = -1;
        // The sink runs here with mu_ held, so it must not call Write or Live on this file.
        LogOnce(
            fmt::format("kimi trace: write {}: {}; tracing stopped", path_, n < 0 ? std::strerror(e) : "no progress"));
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Only a snapshot: another stream's failed write may end the trace right after, which is why
  // Write checks fd_ again.
  bool Live() {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
  }

 private:
  static std::shared_ptr<TraceFile> Open() {
    const char* path = std::getenv(kTraceVar);
    if (path == nullptr || *path == '\0') return nullptr;
    // No following a planted link, and no blocking open of a FIFO that nobody reads.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      int e = errno;
      // A FIFO without a reader (ENXIO) and a link (ELOOP) are refused by the flags above.
      if (e == ENXIO) {
        LogOnce(fmt::format("kimi trace: {}: not a regular file; tracing off", path));
      } else if (e == ELOOP) {
        LogOnce(fmt::format("kimi trace: {}: a symbolic link; tracing off", path));
      } else {
        LogOnce(fmt::format("kimi trace: open {}: {}; tracing off", path, std::strerror(e)));
      }
      return nullptr;
    }
    // The checks use the open descriptor, not the path, so they concern the very file that will be
    // written. The mode given to open applies only to a file it creates; an existing 0644 file
    // gives 0644 & 077 = 044, not zero, and is changed to 0600.
    struct stat st{};
    std::string why;
    if (::fstat(fd, &st) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      // The trace holds whole conversations: an existing file is made private first.
      why = fmt::format("cannot make it private: {}", std::strerror(errno));
    }
    // No TraceFile owns fd yet, so it has to be closed here.
    if (!why.empty()) {
      ::close(fd);
      LogOnce(fmt::format("kimi trace: {}: {}; tracing off", path, why));
      return nullptr;
    }
    return std::make_shared<TraceFile>(fd, path);
  }

  std::mutex mu_;
  int fd_;
  std::string path_;
};

void SetTraceLog(std::function<void(std::string_view)> log) {
  std::lock_guard lock(g_log_mu);
  g_log = std::move(log);
}

// The result holds no raw line feed, so each record stays on one line whatever the data. Valid
// UTF-8 sequences are copied whole, while a control byte such as 0x1b becomes \x1b.
std::string TraceEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = 1;
      if (utf8::Decode(s, i, len) != utf8::kInvalid) {
        out.append(s.substr(i, len));
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::unique_ptr<StreamTrace> StreamTrace::Begin(std::string_view url,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body) {
  std::shared_ptr<TraceFile> file = TraceFile::Get();
  if (!file || !file->Live()) return nullptr;
  static std::atomic<std::uint64_t> seq{0};
  // fetch_add returns the old value, so the first transfer of process 4711 gets the id "4711.1".
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<StreamTrace> t(
      new StreamTrace(std::move(file), fmt::format("{}.{}", ::getpid(), seq.fetch_add(1) + 1)));
  t->Line("request", "POST " + RedactURL(url));
  for (const auto& [name, value] : headers) t->Line("request-header", name + ": " + MaskedValue(name, value));
  t->Line("request-body", body);
  return t;
}

StreamTrace::~StreamTrace() {
  if (ended_) return;
  // Building the line allocates and may throw, and an exception leaving a destructor would end the
  // process.
  try {
    End("closed before the end of the answer");
  } catch (...) {
    ended_ = true;  // the last line is dropped, as any line that cannot be made
  }
}

void StreamTrace::HeaderLine(std::string_view line) {
  line = TrimOWS(line);
  // The blank line that closes a header block is empty after trimming and is not recorded.
  if (line.empty()) return;
  Line(line.starts_with("HTTP/") ? "status" : "header", line);
}

void StreamTrace::Body(std::string_view bytes) { Line("body", bytes); }

void StreamTrace::End(std::string_view failure) {
  if (ended_) return;
  // Set before the line is written, so neither a second End nor the destructor adds another "end"
  // line, even if this one throws.
  ended_ = true;
  Line("end", failure);
}

void StreamTrace::Line(std::string_view kind, std::string_view data) {
  std::string line = FormatTime(NowMicros());
  line += ' ';
  line += id_;
  line += ' ';
  line += kind;
  line += ' ';
  line += TraceEscape(data);
  line += '\n';
  file_->Write(line);
}

Result<TraceLine> ParseTraceLine(std::string_view line) {
  TraceLine out;
  // Only the first three spaces separate fields; later ones belong to the data, as in "a b". Once
  // a search finds nothing, npos is passed on, so the single check on c covers all three.
  std::size_t a = line.find(' ');
  std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  std::size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
  if (c == std::string_view::npos) return Fail(Error("expected <time> <stream> <kind> \"<data>\""));
  if (!ParseTime(line.substr(0, a), out.micros)) return Fail(Errorf("bad time {}", TraceEscape(line.substr(0, a))));
  out.stream = std::string(line.substr(a + 1, b - a - 1));
  out.kind = std::string(line.substr(b + 1, c - b - 1));
  auto data = Unescape(line.substr(c + 1));
  if (!data) return Fail(data.error());
  out.data = std::move(*data);
  return out;
}

Result<std::vector<TracedAnswer>> ReadTrace(std::string_view text) {
  struct Open {
    // An index, not a pointer, because `all` may move its elements as it grows.
    std::size_t index;
    std::int64_t last = 0;
    int status = 0;  // of the answer whose headers are coming in, 1xx included
  };
  std::vector<TracedAnswer> all;
  std::map<std::string, Open> open;
  std::size_t lineno = 0;
  while (!text.empty()) {
    ++lineno;
    std::size_t eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (raw.empty()) continue;
    auto l = ParseTraceLine(raw);
    if (!l) return Fail(Wrap(l.error(), "trace line {}", lineno));
    if (l->kind == "request") {
      all.emplace_back().stream = l->stream;
      // A stream id seen again replaces the old entry, so its following lines go to the newer
      // answer.
      open[l->stream] = Open{all.size() - 1, l->micros, 0};
      continue;
    }
    auto it = open.find(l->stream);
    if (it == open.end()) continue;  // its start is in an earlier file
    Open& o = it->second;
    TracedAnswer& ans = all[o.index];
    if (l->kind == "status") {
      std::string_view s = l->data;
      std::size_t sp = s.find(' ');
      int code = 0;
      // In "HTTP/1.1 200 OK" the space is at 8 and parsing stops after 200. Without a space the
      // code stays 0 and fails the range check.
      if (sp != std::string_view::npos) std::from_chars(s.data() + sp + 1, s.data() + s.size(), code);
      if (code < 100 || code > 599) return Fail(Errorf("trace line {}: bad status line {}", lineno, TraceEscape(s)));
      o.status = code;
      // A 1xx status changes only o.status, which makes the header branch skip that interim
      // answer's headers. A final status starts with an empty header list.
      if (code >= 200) {
        ans.status = code;
        ans.headers.clear();
      }
      o.last = l->micros;
    } else if (l->kind == "header") {
      if (o.status >= 200) {
        std::string_view h = l->data;
        std::size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          ans.headers.emplace_back(std::string(h.substr(0, colon)), std::string(TrimOWS(h.substr(colon + 1))));
        }
      }
      o.last = l->micros;
    } else if (l->kind == "body") {
      // A chunk 50 ms after the last status, header or body line gets 50000 microseconds. The wall
      // clock can be set back between lines, so a negative gap becomes 0.
      ans.chunks.push_back({std::chrono::microseconds(std::max<std::int64_t>(0, l->micros - o.last)), l->data});
      o.last = l->micros;
    } else if (l->kind == "end") {
      ans.ended = true;
      ans.failure = l->data;
    }
  }
  // Streams without a final status are removed only now, since erasing earlier would shift the
  // indexes held in `open`.
  std::erase_if(all, [](const TracedAnswer& a) { return a.status == 0; });
  return all;
}

}  // namespace orvane::anthropic
