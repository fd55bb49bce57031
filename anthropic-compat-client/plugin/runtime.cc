// The shared provider runtime: configuration loading, Init, the stream pipeline
// and the entry's set-up.
#include "anthropic-compat-client/plugin/runtime.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <unordered_set>

#include "anthropic-compat-client/anthropic/curl_api.h"
#include "anthropic-compat-client/anthropic/http_stream.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "anthropic-compat-client/anthropic/trace.h"
#include "anthropic-compat-client/translate/translate.h"
#include "sdk/plugin/serve.h"
#include "sdk/support/file.h"
#include "sdk/support/json_scan.h"
#include "sdk/support/quote.h"
#include "sdk/support/utf8.h"

namespace orvane::compat {

std::vector<std::string> SupportedModels(const VendorSpec& vendor) {
  return {vendor.models.begin(), vendor.models.end()};
}

std::string PluginDir(const VendorSpec& vendor) {
  std::string root;
  if (const char* r = std::getenv("ORVANE_PROFILE_ROOT"); r && *r) {
    root = r;
  } else {
    // No home directory gives the relative ".orvane": the host locates plugins by
    // the same rule, so the configuration is read from where the host looks.
    const char* home = std::getenv("HOME");
    root = (std::filesystem::path(home ? home : "") / ".orvane").string();
  }
  return (std::filesystem::path(root) / "plugins" / vendor.name).lexically_normal().string();
}

std::string ConfigPath(const VendorSpec& vendor) {
  return (std::filesystem::path(PluginDir(vendor)) / "config.json").string();
}

bool IsAuthHeader(std::string_view value) { return value.empty() || value == "authorization" || value == "x-api-key"; }

std::string ResolveModel(const VendorSpec& vendor, std::string_view model) {
  if (!vendor.aliases) return std::string(model);
  for (std::size_t i = 1; i < vendor.models.size(); ++i)
    if (model == vendor.models[i]) return std::string(vendor.models[0]);
  return std::string(model);
}

namespace {

// The members a setting reads, in declaration order; "models" last, for a vendor
// that takes it.
constexpr auto kConfigKeys =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f) + 1>{f.key..., "models"}; },
               JsonFields(json::Type<HostConfig>{}));
std::span<const std::string_view> ConfigKeys(const VendorSpec& vendor) {
  return std::span<const std::string_view>(kConfigKeys)
      .first(kConfigKeys.size() - (vendor.configurable_models ? 0 : 1));
}

// The one member only some vendors read, decoded on its own so that a vendor without
// it ignores it as any unknown member.
struct ModelsMember {
  std::optional<std::vector<std::string>> Models;
};
constexpr auto JsonFields(json::Type<ModelsMember>) {
  return std::tuple{json::Field("models", &ModelsMember::Models)};
}

// The byte ranges of a line shown as a mask: the values of "api_key" members, so
// that an error shown with its line never carries the key. Lexical, as the text
// does not parse: a string that names the member, a colon, and the string after
// it up to its end or the line's; single quotes count as quotes too, as people
// write them. The quotes stay, what is between them is masked.
std::vector<std::pair<std::size_t, std::size_t>> KeyRanges(std::string_view line) {
  // The bytes between the quotes of the string opening at `open`, up to the line's
  // end when it does not close there, and the index past it.
  auto string_at = [&](std::size_t open, std::size_t& after) {
    std::size_t i = open + 1;
    while (i < line.size() && line[i] != line[open]) i += line[i] == '\\' ? 2 : 1;
    i = std::min(i, line.size());
    after = std::min(i + 1, line.size());
    return std::pair{open + 1, i};
  };
  auto skip_space = [&](std::size_t i) {
    while (i < line.size() && json::scan::IsSpace(line[i])) ++i;
    return i;
  };
  auto is_quote = [&](std::size_t i) { return i < line.size() && (line[i] == '"' || line[i] == '\''); };
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < line.size();) {
    if (!is_quote(i)) {
      ++i;
      continue;
    }
    std::size_t after = 0;
    const auto [name_begin, name_end] = string_at(i, after);
    i = after;
    const std::size_t colon = skip_space(after);
    if (!json::EqualFold(line.substr(name_begin, name_end - name_begin), "api_key") || colon >= line.size() ||
        line[colon] != ':')
      continue;
    const std::size_t open = skip_space(colon + 1);
    if (!is_quote(open)) continue;
    ranges.push_back(string_at(open, i));
  }
  return ranges;
}

// A character as shown: itself when printable, else its escape as the quoting
// helper writes it. The quotes and backslashes of JSON are left as they are.
void AppendShown(std::string_view ch, std::string& out) {
  if (ch == "\"" || ch == "\\") {
    out += ch;
    return;
  }
  const std::string q = Quote(ch);
  out.append(q, 1, q.size() - 2);
}

// How many characters `s` shows as (continuation bytes take no column).
std::size_t Width(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A long line is shown as this many characters around the column.
constexpr std::size_t kShownChars = 72;

// "line L, column C: <what>", then the line and a caret under the column. The
// offset is where the scan stopped; for a text that ended too soon, just past its
// last character that is not white space, so the line shown is one with content.
// A column counts characters (a byte that starts no valid UTF-8 sequence is one).
std::string SyntaxErrorText(std::string_view text, std::size_t offset, std::string_view what) {
  if (offset >= text.size()) {
    offset = text.size();
    while (offset > 0 && json::scan::IsSpace(text[offset - 1])) --offset;
  }
  const std::size_t line_start = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;  // npos + 1 is 0
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = text.size();
  // The CR of a CRLF line end is no part of the line, unless it is what is wrong.
  if (line_end > line_start && text[line_end - 1] == '\r' && offset != line_end - 1) --line_end;
  const std::string_view line = text.substr(line_start, line_end - line_start);
  const std::size_t at = offset - line_start;  // may be line.size()
  const std::size_t line_no = static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n')) + 1;

  // The column, and the line's length, in characters.
  auto next = [&](std::size_t i) {
    std::size_t len = 0;
    utf8::Decode(line, i, len);
    return i + len;
  };
  std::size_t col = 0, chars = 0;
  for (std::size_t i = 0; i < line.size(); i = next(i), ++chars) {
    if (i < at) ++col;
  }
  std::size_t first = 0, last = chars;
  if (chars > kShownChars) {
    first = col > kShownChars / 2 ? col - kShownChars / 2 : 0;
    last = std::min(chars, first + kShownChars);
    first = last - kShownChars;
  }

  const auto masked = KeyRanges(line);
  auto is_masked = [&](std::size_t i) {
    return std::any_of(masked.begin(), masked.end(), [&](const auto& r) { return i >= r.first && i < r.second; });
  };
  std::string shown = "  ";
  if (first > 0) shown += "...";
  std::size_t caret = 0;
  bool in_mask = false;
  std::size_t k = 0, i = 0;
  for (; i < line.size() && k < last; i = next(i), ++k) {
    if (k < first) continue;
    if (k == col) caret = Width(shown);
    // A masked run is shown as one "***", which tells nothing of its length.
    const bool m = is_masked(i);
    if (m && !in_mask) shown += "***";
    if (!m) AppendShown(line.substr(i, next(i) - i), shown);
    in_mask = m;
  }
  if (col >= last) caret = Width(shown);
  if (last < chars) shown += "...";
  return fmt::format("line {}, column {}: {}\n{}\n{}^", line_no, col + 1, what, shown, std::string(caret, ' '));
}

// A JSON type in words.
std::string_view WantWords(std::string_view want) {
  if (want == "string") return "a string";
  if (want == "int64") return "a whole number";
  if (want == "float64") return "a number";
  if (want == "bool") return "true or false";
  if (want == "array") return "an array";
  return "an object";
}

// What was found instead. A string's text is not shown: it may be the key.
std::string GotText(const json::TypeMismatch& m) {
  switch (m.got) {
    case json::Kind::kNull: return "null";
    case json::Kind::kFalse: return "false";
    case json::Kind::kTrue: return "true";
    case json::Kind::kString: return "a string";
    case json::Kind::kArray: return "an array";
    case json::Kind::kObject: return "an object";
    case json::Kind::kNumber: break;
  }
  constexpr std::size_t kMaxDigits = 40;
  std::string text = "the number ";
  if (m.number.size() > kMaxDigits) {
    text.append(m.number, 0, kMaxDigits);
    text += "...";
  } else {
    text += m.number;
  }
  // A whole number wanted and a whole number given: only its size is wrong.
  const bool whole = m.number.find_first_of(".eE") == std::string::npos;
  if (m.want == "int64" && whole) text += ", which is out of range";
  return text;
}

// Case and the two word separators folded, for comparing names.
std::string FoldName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-') c = '_';
  }
  return out;
}

// Levenshtein distance.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The setting nearest to `name`, or "" when none is near: at most two edits (a
// quarter of a long name's length) after folding, the first such in declaration
// order on a tie.
std::string NearestKey(const VendorSpec& vendor, std::string_view name) {
  const std::string folded = FoldName(name);
  std::string_view best;
  std::size_t best_d = 0;
  for (std::string_view key : ConfigKeys(vendor)) {
    const std::size_t d = EditDistance(folded, key);
    if (d > std::max<std::size_t>(2, key.size() / 4)) continue;
    if (best.empty() || d < best_d) {
      best = key;
      best_d = d;
    }
  }
  return std::string(best);
}

// timeout_seconds as written: absent and null leave the default.
Error ParseTimeoutMember(const VendorSpec& vendor, HostConfig& cfg, const std::string& path) {
  std::string_view raw = cfg.TimeoutSecondsJSON.view();
  if (raw.empty() || raw == "null") {
    cfg.TimeoutSeconds = kDefaultTimeoutSeconds;
    return {};
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec == std::errc() && end == raw.data() + raw.size() && n >= 1 && n <= kMaxTimeoutSeconds) {
    cfg.TimeoutSeconds = n;
    return {};
  }
  // The value as written, cut short: it may be a whole document.
  constexpr std::size_t kShown = 32;
  std::string shown(raw.substr(0, kShown));
  if (raw.size() > kShown) shown += "...";
  return Errorf("{}: timeout_seconds {} in {} is not a whole number of seconds from 1 to {}", vendor.prefix, shown,
                path, kMaxTimeoutSeconds);
}

}  // namespace

std::string_view JSONTypeInWords(std::string_view want) { return WantWords(want); }

Error FillTimeout(const VendorSpec& vendor, HostConfig& cfg, const std::string& path) {
  return ParseTimeoutMember(vendor, cfg, path);
}

namespace {

// The decoding error of `err` as DecodeConfig tells it.
Error DecodeError(const Error& err, std::string_view text, const std::string& path) {
  if (const auto* at = As<json::SyntaxOffset>(err))
    return Wrapf(err, "parse {}: {}", path, SyntaxErrorText(text, at->offset, err.Message()));
  if (const auto* m = As<json::TypeMismatch>(err)) {
    if (m->path.empty())
      return Wrapf(err, "parse {}: want {} at the top, got {}", path, WantWords(m->want), GotText(*m));
    return Wrapf(err, "parse {}: {}: want {}, got {}", path, m->path, WantWords(m->want), GotText(*m));
  }
  return Wrap(err, "parse {}", path);
}

}  // namespace

Error DecodeConfig(const VendorSpec& vendor, std::string_view text, const std::string& path, HostConfig& cfg) {
  if (Error err = json::Decode(text, cfg)) return DecodeError(err, text, path);
  if (!vendor.configurable_models) return {};
  ModelsMember m;
  if (Error err = json::Decode(text, m)) return DecodeError(err, text, path);
  if (m.Models) cfg.Models = std::move(*m.Models);
  return {};
}

std::vector<UnknownMember> UnknownConfigMembers(const VendorSpec& vendor, std::string_view json_text) {
  std::vector<UnknownMember> unknown;
  auto doc = json::Document::Parse(json_text);
  if (!doc || doc->Root().kind() != json::Kind::kObject) return unknown;
  std::string scratch;
  // A file may hold many thousands of members: the names seen are found by hash.
  std::unordered_set<std::string> seen;
  for (auto m : doc->Root().ObjectMembers()) {
    const std::string_view name = m.key.StringView(scratch);
    const auto keys = ConfigKeys(vendor);
    if (std::any_of(keys.begin(), keys.end(), [&](std::string_view key) { return json::EqualFold(name, key); }))
      continue;
    if (!seen.emplace(name).second) continue;
    unknown.push_back({std::string(name), NearestKey(vendor, name)});
  }
  return unknown;
}

std::string UnknownMemberText(const UnknownMember& m) {
  std::string text = fmt::format("unknown member {} ignored", Quote(m.name));
  if (!m.nearest.empty()) text += fmt::format(" (did you mean {}?)", Quote(m.nearest));
  return text;
}

plugin::Manifest Plugin::Manifest() {
  plugin::Manifest m;
  m.Name = spec_.name;
  m.Version = spec_.version;
  m.Activation = "lazy";
  m.Executable = spec_.executable;
  m.Contracts.Provider = plugin::ProviderContract{SupportedModels(spec_)};
  return m;
}

namespace {

// LoadConfig, leaving the text read in `text` (empty when there was none).
Result<HostConfig> LoadConfigText(const VendorSpec& vendor, const std::string& path, std::string& text) {
  HostConfig cfg;
  auto data = ReadRegularFile(path, kMaxConfigBytes);
  if (!data) {
    if (!Is(data.error(), ErrorKind::kNotExist)) return Fail(Wrap(data.error(), "read {}", path));
  } else {
    text = std::move(*data);
    if (!text.empty()) {
      if (Error err = DecodeConfig(vendor, text, path, cfg)) return Fail(std::move(err));
    }
  }
  if (cfg.APIKey.empty()) return Fail(Errorf("{}: api_key missing in {}", vendor.prefix, path));
  if (cfg.BaseURL.empty() && vendor.default_base_url.empty())
    return Fail(Errorf("{}: base_url missing in {}", vendor.prefix, path));
  if (!IsAuthHeader(cfg.AuthHeader))
    return Fail(Errorf("{}: auth_header {} in {} is not \"authorization\" or \"x-api-key\"", vendor.prefix,
                       Quote(cfg.AuthHeader), path));
  if (std::any_of(cfg.Models.begin(), cfg.Models.end(), [](const std::string& m) { return m.empty(); }))
    return Fail(Errorf("{}: models in {} holds an empty name", vendor.prefix, path));
  if (Error err = FillTimeout(vendor, cfg, path)) return Fail(std::move(err));
  if (cfg.MaxTokensDefault <= 0) cfg.MaxTokensDefault = kDefaultMaxTokens;
  if (cfg.BaseURL.empty()) cfg.BaseURL = vendor.default_base_url;
  if (cfg.UserAgent.empty()) cfg.UserAgent = vendor.default_user_agent;
  if (cfg.Models.empty()) cfg.Models = SupportedModels(vendor);
  return cfg;
}

}  // namespace

Result<HostConfig> LoadConfig(const VendorSpec& vendor, const std::string& path) {
  std::string text;
  return LoadConfigText(vendor, path, text);
}

Error Plugin::Init(const Context&, std::shared_ptr<plugin::HostAPI> host) {
  const std::string path = ConfigPath(spec_);
  std::string text;
  auto cfg = LoadConfigText(spec_, path, text);
  // Also when the file then fails: a misspelt "api_key" is why the key is missing.
  // A file that is mostly something else (another program's settings) gets a few
  // lines and a count, not a line for each of its members.
  const std::vector<UnknownMember> unknown = UnknownConfigMembers(spec_, text);
  for (std::size_t i = 0; i < unknown.size() && i < kMaxUnknownWarnings; ++i)
    host->Log("warn", fmt::format("{}: config {}: {}", spec_.prefix, path, UnknownMemberText(unknown[i])),
              std::nullopt);
  if (unknown.size() > kMaxUnknownWarnings) {
    host->Log("warn",
              fmt::format("{}: config {}: {} more unknown members ignored", spec_.prefix, path,
                          unknown.size() - kMaxUnknownWarnings),
              std::nullopt);
  }
  if (!cfg) return cfg.error();
  // The first stream should not wait for the HTTP library to load.
  anthropic::PreloadCurl();
  auto state = std::make_unique<State>();
  state->cli = anthropic::New(cfg->BaseURL, cfg->APIKey);
  anthropic::HttpOptions http;
  http.timeout = std::chrono::seconds(cfg->TimeoutSeconds);
  state->cli->HTTP = anthropic::HttpClient::Create(std::move(http));
  state->cli->UserAgent = cfg->UserAgent;
  state->cli->KeyInXAPIKey = (cfg->AuthHeader.empty() ? spec_.default_auth_header : cfg->AuthHeader) == "x-api-key";
  // Before the first stream, which reads the trace variable.
  anthropic::SetTraceNames({std::string(spec_.trace_variable), "", fmt::format("{} trace", spec_.prefix)});
  anthropic::SetTraceLog([host](std::string_view msg) { host->Log("warn", msg, std::nullopt); });
  state->cfg = std::move(*cfg);
  const HostConfig& c = state->cfg;

  json::AnyList models;
  for (const auto& m : c.Models) models.emplace_back(m);
  json::AnyMap attrs{{"base", json::Any(anthropic::RedactURL(c.BaseURL))},
                     {"user_agent", json::Any(c.UserAgent)},
                     {"models", json::Any(std::move(models))},
                     {"max_tokens_default", json::Any(c.MaxTokensDefault)}};
  // Streams may already be arriving: they see the state only once it is whole.
  const State* ready = state.get();
  published_.push_back(std::move(state));
  state_.store(ready, std::memory_order_release);
  host->Log("info", fmt::format("{} provider initialized", spec_.prefix), std::move(attrs));
  return {};
}

namespace {

// The service's events translated as they come. Taken, each is translated on the
// taking thread (the relay's, then a drain task's; one at a time, so no lock on
// the way); pushed, on the transport's loop thread as its bytes arrive, so an
// event goes from the socket to the host without waiting on another thread.
class TranslatedEvents final : public PushSource<canonical::TurnEvent> {
 public:
  explicit TranslatedEvents(SourcePtr<anthropic::Event> in) : st_(std::make_shared<State>(std::move(in))) {}

  // One result for every way out, so the event is built where the relay gets it.
  std::optional<canonical::TurnEvent> Take() override {
    std::optional<canonical::TurnEvent> out;
    while (!out && st_->in->TakeInto(st_->ev)) st_->tr.Translate(*st_->ev, out);
    return out;
  }
  // The same events into the relay's one record.
  bool TakeInto(std::optional<canonical::TurnEvent>& slot) override {
    while (st_->in->TakeInto(st_->ev)) {
      if (st_->tr.TranslateInto(*st_->ev, slot)) return true;
    }
    slot.reset();
    return false;
  }

  bool CanPush() const override {
    const auto* in = dynamic_cast<const PushSource<anthropic::Event>*>(st_->in.get());
    return in != nullptr && in->CanPush();
  }
  void Push(Sink sink, Done done) override {
    auto* in = dynamic_cast<PushSource<anthropic::Event>*>(st_->in.get());
    in->Push(
        [st = st_, sink = std::move(sink)](anthropic::Event& ev) mutable -> Error {
          if (!st->tr.TranslateInto(ev, st->out)) return {};
          return sink(*st->out);
        },
        std::move(done));
  }

 private:
  struct State {
    explicit State(SourcePtr<anthropic::Event> source) : in(std::move(source)) {}
    SourcePtr<anthropic::Event> in;
    translate::Translator tr = translate::NewTranslator();
    std::optional<anthropic::Event> ev{};           // each service event is decoded into this one record
    std::optional<canonical::TurnEvent> out{};      // and translated into this one, when pushed
  };
  std::shared_ptr<State> st_;
};

}  // namespace

namespace {

// Both ways into a stream: `Req` is `const TurnRequest` when the request is lent and
// `TurnRequest` when it is given, and then taken by the translation.
template <class Req>
Result<SourcePtr<canonical::TurnEvent>> streamTurn(const VendorSpec& spec, const Plugin::State* state,
                                                   const Context& ctx, const std::string& model, Req& request) {
  // Streams may arrive before "initialize" or after a failed one; they get an error
  // answer and the process lives on.
  if (!state) return Fail(Errorf("{}: provider not initialized (no successful initialize)", spec.prefix));
  auto req = [&] {
    if constexpr (std::is_const_v<Req>) {
      return translate::CanonicalToAnthropic(request, ResolveModel(spec, model), state->cfg.MaxTokensDefault);
    } else {
      return translate::CanonicalToAnthropic(std::move(request), ResolveModel(spec, model),
                                             state->cfg.MaxTokensDefault);
    }
  }();
  if (!req) return Fail(req.error());
  auto events = state->cli->StreamMessages(ctx, std::move(*req));
  if (!events) return Fail(events.error());

  return std::make_shared<TranslatedEvents>(std::move(*events));
}

}  // namespace

Result<SourcePtr<canonical::TurnEvent>> Plugin::Stream(const Context& ctx, const std::string& model,
                                                       const canonical::TurnRequest& request) {
  return streamTurn(spec_, state_.load(std::memory_order_acquire), ctx, model, request);
}

Result<SourcePtr<canonical::TurnEvent>> Plugin::StreamOwned(const Context& ctx, const std::string& model,
                                                            canonical::TurnRequest&& request) {
  return streamTurn(spec_, state_.load(std::memory_order_acquire), ctx, model, request);
}

namespace {

// The soft limit on descriptors up to the hard one. Where the system caps it lower
// (macOS refuses more than OPEN_MAX, and its hard limit is often unlimited), up to
// that cap. This runs before there is a host to log to, so a refusal only leaves
// the soft limit as it was: streams past it then fail one by one with their own
// error text.
void RaiseOpenFileLimit() {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= nofile.rlim_max) return;
  const rlim_t soft = nofile.rlim_cur;
  nofile.rlim_cur = nofile.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &nofile) == 0) return;
#if defined(OPEN_MAX)
  if (nofile.rlim_max > static_cast<rlim_t>(OPEN_MAX) && soft < static_cast<rlim_t>(OPEN_MAX)) {
    nofile.rlim_cur = static_cast<rlim_t>(OPEN_MAX);
    (void)setrlimit(RLIMIT_NOFILE, &nofile);
  }
#else
  (void)soft;
#endif
}

// The process as many concurrent streams want it; before the first allocation of
// the plugin's own.
void SetUpProcess() {
  // A host that went away must give write errors, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Every request runs on a handler thread of its own; an allocator arena per thread
  // would multiply the memory of many concurrent streams for no gain here.
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
  // Each stream holds a descriptor (its connection), so the usual soft limit of
  // 1,024 would refuse new connections at about 1,000 streams. The hard limit is the real bound; nothing
  // here uses select(), which could not take descriptors past 1,024.
  RaiseOpenFileLimit();
  // Every turn resends the whole conversation, so each one allocates and frees the
  // same few large buffers again (the frame, the decoded turn, the service's body).
  // Served from the heap and kept there when freed, they reuse pages already mapped
  // instead of faulting in fresh ones each turn: about half the page faults of a
  // 2 MB turn. What stays mapped is bounded by the trim threshold per arena.
  // The top pad makes the heap grow 4 MiB at a time: without it the first large
  // turn grows a handler's arena page by page, one mprotect call each (about 700
  // for the first 2 MB turn, 44 with it). Pages past the top are only mapped, not
  // touched, so the resident size does not grow with it.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
#endif
}

[[noreturn]] void ServeAndExit(const VendorSpec& vendor, const std::shared_ptr<plugin::ProviderPlugin>& p) {
  orvane::Error err = orvane::plugin::Serve(p);
  if (err) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(vendor.executable.size()), vendor.executable.data(),
                 err.Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Serve waited briefly for answers in flight; detached handler threads may still run,
  // so end without running static destructors under them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

void Main(const VendorSpec& vendor, const std::shared_ptr<plugin::ProviderPlugin>& p) {
  SetUpProcess();
  ServeAndExit(vendor, p);
}

void Main(const VendorSpec& vendor) {
  SetUpProcess();
  ServeAndExit(vendor, std::make_shared<Plugin>(vendor));
}

}  // namespace orvane::compat
