// The wire trace: writing each exchange as lines, and reading them back.
#include "anthropic-compat-client/anthropic/trace.h"

#include "anthropic-compat-client/anthropic/redact.h"

#include <fcntl.h>
#include <signal.h>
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
#include <optional>
#include <set>

#include "sdk/support/text.h"
#include "sdk/support/utf8.h"

namespace orvane::anthropic {

namespace {

constexpr std::uint64_t kDefaultCapBytes = std::uint64_t{256} << 20;

// The bytes of one item kept in a line: its first and last half. Every read from
// the network (16 KiB) and every header fits whole; what is cut is a large request
// body, whose start (model, system, tools) and end (the latest turn) are what a
// report needs. A line stays under 300 KiB escaped, so building it stays cheap.
constexpr std::size_t kItemBytes = 64 * 1024;

// Between the two quoted halves of a cut item. Outside the quotes, so that it can
// never be mistaken for traced bytes.
constexpr std::string_view kOmitOpen = "\"\u2026[";
constexpr std::string_view kOmitClose = " bytes omitted]\u2026\"";

std::mutex g_log_mu;
std::function<void(std::string_view)> g_log;
// The plugin's names for the trace; no variable, no trace.
TraceNames g_names;

void LogOnce(std::string_view msg) {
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

// The data escaping: runs of plain bytes are copied whole.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0x80 && utf8::Decode(s, i, len) != utf8::kInvalid) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control bytes, DEL, and bytes that are not UTF-8
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
  }
}

// The quoted data of one item: whole, or its two halves around the count of the
// bytes left out.
void AppendData(std::string& out, std::string_view bytes) {
  out.push_back('"');
  if (bytes.size() <= kItemBytes) {
    AppendEscaped(out, bytes);
  } else {
    constexpr std::size_t half = kItemBytes / 2;
    AppendEscaped(out, bytes.substr(0, half));
    out += kOmitOpen;
    out += std::to_string(bytes.size() - 2 * half);
    out += kOmitClose;
    AppendEscaped(out, bytes.substr(bytes.size() - half));
  }
  out.push_back('"');
}

// The count of a marker at the start of `s` (its length in `len`), or nullopt.
std::optional<std::uint64_t> OmitMarker(std::string_view s, std::size_t& len) {
  if (!s.starts_with(kOmitOpen)) return std::nullopt;
  std::size_t pos = kOmitOpen.size();
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), n);
  if (ec != std::errc() || p == s.data() + pos) return std::nullopt;
  pos = static_cast<std::size_t>(p - s.data());
  if (s.substr(pos, kOmitClose.size()) != kOmitClose) return std::nullopt;
  len = pos + kOmitClose.size();
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The data of a line; a cut item gives its two halves joined, and where and how
// much was left out.
Result<std::string> Unescape(std::string_view q, TraceLine& where) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return Fail(Error("data is not in double quotes"));
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  bool cut = false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') {
      std::size_t len = 0;
      std::optional<std::uint64_t> n = cut ? std::nullopt : OmitMarker(q.substr(i), len);
      if (!n) return Fail(Error("unescaped double quote in data"));
      cut = true;
      where.omitted = *n;
      where.omitted_at = out.size();
      i += len - 1;
      continue;
    }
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
        int hi = i + 2 < q.size() ? HexDigit(q[i + 1]) : -1;
        int lo = hi < 0 ? -1 : HexDigit(q[i + 2]);
        if (lo < 0) return Fail(Error("bad \\x escape in data"));
        out.push_back(static_cast<char>(hi * 16 + lo));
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
  TraceFile(int fd, std::string path, std::uint64_t cap, TraceNames names)
      : fd_(fd), path_(std::move(path)), cap_(cap), names_(std::move(names)) {}
  ~TraceFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The file named by the environment; null while tracing is off. A file refused
  // for what it is stays refused; one that could not be opened (no descriptor
  // left, no folder yet) is tried again at the next stream, its failure logged
  // once for each distinct text.
  static std::shared_ptr<TraceFile> Get() {
    static Opener opener;
    std::string log;
    std::shared_ptr<TraceFile> file;
    {
      std::lock_guard lock(opener.mu);
      if (!opener.read_env) {
        opener.read_env = true;
        ReadEnv(opener);
      }
      if (opener.file || opener.refused) return opener.file;
      Opened o = Open(opener.path, opener.cap, opener.names);
      opener.file = std::move(o.file);
      opener.refused = o.refused;
      if (!o.log.empty() && opener.logged.insert(o.log).second) log = std::move(o.log);
      file = opener.file;
    }
    if (!log.empty()) LogOnce(log);
    return file;
  }

  // One whole line in one write. A write that fails or is short gives the trace up
  // for good; the bytes of a short one are taken back, so the file ends with a whole
  // line. So does reaching the cap.
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    if (line.size() > cap_ - written_) {
      GiveUp(fmt::format("{}: {}: the cap of {} bytes ({}) is reached; tracing stopped for this process",
                         names_.log_prefix, path_, cap_, names_.cap_variable));
      return;
    }
    ssize_t n = 0;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
      written_ += line.size();
      return;
    }
    int e = errno;
    if (n > 0) TakeBack(static_cast<std::size_t>(n));
    GiveUp(fmt::format("{}: write {}: {}; tracing stopped", names_.log_prefix, path_,
                       n < 0    ? std::string(std::strerror(e))
                       : n == 0 ? std::string("no progress")
                                : fmt::format("{} of {} bytes written, taken back", n, line.size())));
  }

  // Stops the trace with one log line (tried, as the memory it needs may be gone).
  void GiveUp(std::string_view why) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    try {
      LogOnce(why);
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to tell it with
    }
  }
  // `why` without the log prefix, which is put before it here: the caller may be
  // out of memory, and a literal needs none.
  void GiveUpLocked(std::string_view why) noexcept {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    try {
      GiveUp(fmt::format("{}: {}", names_.log_prefix, why));
    } catch (...) {
      GiveUp(why);
    }
  }

  // Only a snapshot: another stream's failed write may end the trace right after, which is why
  // Write checks fd_ again.
  bool Live() {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
  }

 private:
  struct Opener {
    std::mutex mu;
    bool read_env = false;
    std::string path;
    std::uint64_t cap = kDefaultCapBytes;
    TraceNames names;
    std::shared_ptr<TraceFile> file;
    bool refused = false;            // or no variable: never tried again
    std::set<std::string> logged;    // failures told, each once
  };
  struct Opened {
    std::shared_ptr<TraceFile> file;
    bool refused = false;
    std::string log;
  };

  static void ReadEnv(Opener& o) {
    {
      std::lock_guard lock(g_log_mu);
      o.names = g_names;
    }
    const char* path = o.names.variable.empty() ? nullptr : std::getenv(o.names.variable.c_str());
    if (path == nullptr || *path == '\0') {
      o.refused = true;
      return;
    }
    o.path = path;
    const char* cap = std::getenv(o.names.cap_variable.c_str());
    if (cap == nullptr || *cap == '\0') return;
    std::string_view c = cap;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (ec == std::errc() && p == c.data() + c.size() && n > 0) {
      o.cap = n;
    } else {
      LogOnce(fmt::format("{}: {}={} is not a positive number of bytes; the cap is {}", o.names.log_prefix,
                          o.names.cap_variable, TraceEscape(c), kDefaultCapBytes));
    }
  }

  static Opened Open(const std::string& path, std::uint64_t cap, const TraceNames& names) {
    const std::string& prefix = names.log_prefix;
    // No following a planted link, and no blocking open of a FIFO that nobody reads.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      int e = errno;
      // A FIFO without a reader (ENXIO) and a link (ELOOP) are refused by the flags above.
      if (e == ENXIO) return {nullptr, true, fmt::format("{}: {}: not a regular file; tracing off", prefix, path)};
      if (e == ELOOP) return {nullptr, true, fmt::format("{}: {}: a symbolic link; tracing off", prefix, path)};
      return {nullptr, false, fmt::format("{}: open {}: {}; tracing off", prefix, path, std::strerror(e))};
    }
    struct stat st{};
    std::string why;
    bool refused = true;
    if (::fstat(fd, &st) != 0) {
      why = std::strerror(errno);
      refused = false;
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      // Someone else's file would hand them the conversations; ssh and sudo refuse
      // such files too.
      why = fmt::format("owned by uid {}, not by this process's user (uid {})", st.st_uid, ::geteuid());
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      // The trace holds whole conversations: an existing file is made private first.
      why = fmt::format("cannot make it private: {}", std::strerror(errno));
    }
    if (!why.empty()) {
      ::close(fd);
      return {nullptr, refused, fmt::format("{}: {}: {}; tracing off", prefix, path, why)};
    }
    // Past a file-size limit (RLIMIT_FSIZE) a write fails with EFBIG, and the trace
    // stops; by default the signal would end the process and every stream with it.
    struct sigaction sa{};
    if (::sigaction(SIGXFSZ, nullptr, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &sa, nullptr);
    }
    return {std::make_shared<TraceFile>(fd, path, cap, names), false, ""};
  }

  // Cuts the file back to where a short write began, unless another writer has
  // appended since.
  void TakeBack(std::size_t n) {
    off_t end = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st{};
    if (end >= static_cast<off_t>(n) && ::fstat(fd_, &st) == 0 && st.st_size == end) {
      (void)::ftruncate(fd_, end - static_cast<off_t>(n));
    }
  }

  std::mutex mu_;
  int fd_;
  std::string path_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  TraceNames names_;
};

void SetTraceNames(TraceNames names) {
  if (names.cap_variable.empty() && !names.variable.empty()) names.cap_variable = names.variable + "_MAX_BYTES";
  std::lock_guard lock(g_log_mu);
  g_names = std::move(names);
}

void SetTraceLog(std::function<void(std::string_view)> log) {
  std::lock_guard lock(g_log_mu);
  g_log = std::move(log);
}

std::string TraceEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
  return out;
}

std::string TraceData(std::string_view bytes) {
  std::string out;
  AppendData(out, bytes);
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
  End("closed before the end of the answer");
}

void StreamTrace::HeaderLine(std::string_view line) noexcept {
  line = TrimOWS(line);
  if (line.empty()) return;
  Line(line.starts_with("HTTP/") ? "status" : "header", line);
}

void StreamTrace::Body(std::string_view bytes) noexcept { Line("body", bytes); }

void StreamTrace::End(std::string_view failure) noexcept {
  if (ended_) return;
  ended_ = true;
  Line("end", failure);
}

void StreamTrace::Line(std::string_view kind, std::string_view data) noexcept {
  // Called from libcurl's callbacks: nothing may be thrown from here. A line that
  // cannot be made ends the trace, as a write that fails does.
  try {
    std::string line = FormatTime(NowMicros());
    line.reserve(line.size() + id_.size() + kind.size() + 5 + std::min(data.size(), kItemBytes + 64) * 5 / 4);
    line += ' ';
    line += id_;
    line += ' ';
    line += kind;
    line += ' ';
    AppendData(line, data);
    line += '\n';
    file_->Write(line);
  } catch (...) {
    file_->GiveUpLocked("out of memory for a line; tracing stopped");
  }
}

Result<TraceLine> ParseTraceLine(std::string_view line) {
  TraceLine out;
  std::size_t a = line.find(' ');
  std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  std::size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
  if (c == std::string_view::npos) return Fail(Error("expected <time> <stream> <kind> \"<data>\""));
  if (!ParseTime(line.substr(0, a), out.micros)) return Fail(Errorf("bad time {}", TraceEscape(line.substr(0, a))));
  out.stream = std::string(line.substr(a + 1, b - a - 1));
  out.kind = std::string(line.substr(b + 1, c - b - 1));
  auto data = Unescape(line.substr(c + 1), out);
  if (!data) return Fail(data.error());
  out.data = std::move(*data);
  return out;
}

Result<std::vector<TracedAnswer>> ReadTrace(std::string_view text, std::vector<std::string>* warnings) {
  auto warn = [&](std::string w) {
    if (warnings != nullptr) warnings->push_back(std::move(w));
  };
  struct Open {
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
    if (eol == std::string_view::npos) {
      // Every line is written with its line feed in one write: without one it is
      // the torn end of a write that did not finish (a full disk).
      warn(
          fmt::format("trace line {}: no line feed at its end, the rest of a write that did not finish; the trace "
                      "is read up to line {}",
                      lineno, lineno - 1));
      break;
    }
    std::string_view raw = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (raw.empty()) continue;
    auto l = ParseTraceLine(raw);
    if (!l) return Fail(Wrap(l.error(), "trace line {}", lineno));
    if (l->kind == "request") {
      all.emplace_back().stream = l->stream;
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
      if (sp != std::string_view::npos) std::from_chars(s.data() + sp + 1, s.data() + s.size(), code);
      if (code < 100 || code > 599) return Fail(Errorf("trace line {}: bad status line {}", lineno, TraceEscape(s)));
      o.status = code;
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
      if (ans.cut_line != 0) continue;  // nothing after a gap can be served in place
      std::string bytes = std::move(l->data);
      if (l->omitted != 0) {
        // The middle of this read is not in the trace: the answer ends where it begins.
        bytes.resize(l->omitted_at);
        ans.cut_line = lineno;
        warn(
            fmt::format("trace line {}: stream {}: a body read with {} bytes left out of the trace; its answer is "
                        "served up to them and then cut",
                        lineno, l->stream, l->omitted));
      }
      ans.chunks.push_back(
          {std::chrono::microseconds(std::max<std::int64_t>(0, l->micros - o.last)), std::move(bytes)});
      o.last = l->micros;
    } else if (l->kind == "end") {
      ans.ended = true;
      ans.failure = l->data;
    }
  }
  std::erase_if(all, [](const TracedAnswer& a) { return a.status == 0; });
  return all;
}

}  // namespace orvane::anthropic
