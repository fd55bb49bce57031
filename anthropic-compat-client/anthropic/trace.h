// The wire trace: with the plugin's trace variable set to FILE (SetTraceNames
// below; e.g. ORVANE_<VENDOR>_TRACE=FILE), every HTTP exchange is appended
// to FILE as it happens, so that a user's failing stream can be replayed later.
//
// One line per item, each written with a single write(2) on an O_APPEND file, so
// lines of concurrent streams never mix:
//
//   <time> <stream> <kind> "<data>"
//
//   time    UTC wall clock with microseconds, 2024-05-01T12:00:00.123456Z
//   stream  <pid>.<n>: the process and the transfer's number within it
//   kind    request         "POST <url>" (a password in the URL masked)
//           request-header  "name: value" (authorization, x-api-key and
//                           proxy-authorization values masked)
//           request-body    the body as sent
//           status          a status line as received ("HTTP/1.1 200 OK"); interim
//                           1xx answers come with their own status line first
//           header          "name: value" as received
//           body            the bytes of one read from the network, as they came
//           end             "" after a clean end, else the failure's text
//   data    the bytes between double quotes: \\ \" \n \r \t, \xNN for other
//           control bytes (DEL included) and bytes that are not UTF-8; everything
//           else as is. An item of more than 64 KiB is written as its first and
//           last 32 KiB, each quoted, with the count of the bytes between:
//           "<first>"…[N bytes omitted]…"<last>"
//
// Tracing never fails or holds up a stream: a file that cannot be opened or
// written is given up, with one line through the log sink set below. A file that
// is not the user's own, a link or not a regular file is refused; one that could
// not be opened is tried again at the next stream. A write that fails or falls
// short stops the trace, and so does reaching the cap of bytes per process
// (the variable's name with _MAX_BYTES after it, 256 MiB by default); the file always ends with a
// whole line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/support/error.h"

namespace orvane::anthropic {

// The names the trace goes by in one plugin: the environment variable naming the
// file, the one capping its size, and the words that begin its log lines.
struct TraceNames {
  std::string variable;      // empty: no trace at all
  std::string cap_variable;  // empty: `variable` followed by "_MAX_BYTES"
  std::string log_prefix;    // "<vendor> trace"
};
// Set by the plugin before its first stream: the variables are read once, at the
// first stream, with the names set then. Until set, nothing is traced.
void SetTraceNames(TraceNames names);

// Where the trace reports that it gave up (the plugin sends it to the host's log).
// May be set at any time; called from stream threads.
void SetTraceLog(std::function<void(std::string_view)> log);

class TraceFile;

// The trace of one transfer. Used by the one thread that drives the transfer.
class StreamTrace {
 public:
  // Null unless the trace variable names a file that could be opened (the variable
  // is read once, at the first call). Writes the request lines.
  static std::unique_ptr<StreamTrace> Begin(std::string_view url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view body);
  ~StreamTrace();  // writes an "end" line if End() was not called
  StreamTrace(const StreamTrace&) = delete;
  StreamTrace& operator=(const StreamTrace&) = delete;

  // One header line as libcurl hands it over (status lines included).
  // These never throw: they run inside libcurl's callbacks.
  void HeaderLine(std::string_view line) noexcept;
  void Body(std::string_view bytes) noexcept;
  // `failure` empty for a clean end.
  void End(std::string_view failure) noexcept;

 private:
  StreamTrace(std::shared_ptr<TraceFile> file, std::string id) : file_(std::move(file)), id_(std::move(id)) {}
  void Line(std::string_view kind, std::string_view data) noexcept;

  std::shared_ptr<TraceFile> file_;
  std::string id_;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Reading a trace back.

struct TraceLine {
  std::int64_t micros = 0;  // time since the epoch
  std::string stream;
  std::string kind;
  std::string data;  // unescaped
  // For an item cut in the trace: how many bytes were left out, and where in
  // `data` (the first half's length).
  std::uint64_t omitted = 0;
  std::size_t omitted_at = 0;
};

// One line without its line feed. The error names what is wrong with it.
[[nodiscard]] Result<TraceLine> ParseTraceLine(std::string_view line);

// The answer of one traced stream.
struct TracedAnswer {
  std::string stream;
  int status = 0;  // of the final (non-1xx) answer
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  struct Chunk {
    std::chrono::microseconds after{0};  // since the previous chunk (the first: since the headers)
    std::string bytes;
  };
  std::vector<Chunk> chunks;
  bool ended = false;   // an "end" line was seen
  std::string failure;  // its text: empty for a clean end
  // The line of a body read that the trace holds only in part, or 0. `chunks` end
  // with its first half.
  std::size_t cut_line = 0;
};

// Every stream of `text` that got an answer, in the order they began. Lines that
// do not parse fail the whole reading, with their line number; a last line
// without its line feed (a write cut short) ends the reading there. That, and a
// body read cut in the trace, add a line to `warnings`.
[[nodiscard]] Result<std::vector<TracedAnswer>> ReadTrace(std::string_view text,
                                                          std::vector<std::string>* warnings = nullptr);

// The data escaping of the format above, exposed for tests: the bytes escaped and
// quoted, and the data field of one item as a line holds it (cut above 64 KiB).
std::string TraceEscape(std::string_view bytes);
std::string TraceData(std::string_view bytes);

}  // namespace orvane::anthropic
