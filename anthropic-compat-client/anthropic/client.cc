// Block object encoding and StreamMessages: one POST, then the answer's events read on demand.
#include "anthropic-compat-client/anthropic/client.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory_resource>
#include <type_traits>
#include <variant>
#include <vector>

#include "anthropic-compat-client/anthropic/http_stream.h"
#include "anthropic-compat-client/anthropic/redact.h"
#include "anthropic-compat-client/anthropic/sse.h"

namespace orvane::anthropic {

// ---------------------------------------------------------------------------
// Block objects

namespace {

// Writes a value that holds no nested list.
void writeFlat(json::Writer& w, const BlockValue& value) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view> || std::is_same_v<X, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<X, BlockList>) {
          // Never reached: writeTree opens lists itself.
          w.Fail(Error("block list written as a flat value"));
        } else if constexpr (std::is_same_v<X, CacheControlView>) {
          w.BeginObject();
          w.Key("type");
          w.String(x.Type);
          if (!x.TTL.empty()) {
            w.Key("ttl");
            w.String(x.TTL);
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<X, RawView>) {
          if (x.compact && !x.bytes.empty()) w.RawCompact(x.bytes);
          else w.Raw(x.bytes);
        } else if constexpr (std::is_same_v<X, EmptyObject>) {
          w.BeginObject();
          w.EndObject();
        } else {
          json::WriteAny(w, x);
        }
      },
      value.v);
}

// The open lists and objects a walk keeps without allocating: tool results nested
// this deep are rare.
constexpr std::size_t kInlineFrames = 16;

// Writes an object or a list of them. Lists nest once per tool result, as deep as
// the reader lets a request go, so the open ones are kept on a heap stack rather
// than on the thread's: each frame is an object or a list and the next member or
// element it writes.
void writeTree(json::Writer& w, const BlockObject* root_object, const BlockList* root_list) {
  struct openFrame {
    const BlockObject* object;  // null for a list
    const BlockList* list;
    std::size_t next;
  };
  // Each message's content is written by a call of its own, so the frames of the
  // usual shallow tree live on this stack: no allocation per call.
  std::array<std::byte, kInlineFrames * sizeof(openFrame)> room;
  std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
  std::pmr::vector<openFrame> open(&arena);
  open.reserve(kInlineFrames);
  auto open_object = [&](const BlockObject& o) {
    if (o.IsAbsent()) {
      w.Null();
      return;
    }
    w.BeginObject();
    open.push_back({&o, nullptr, 0});
  };
  auto open_list = [&](const BlockList& l) {
    w.BeginArray();
    open.push_back({nullptr, &l, 0});
  };
  if (root_object) open_object(*root_object);
  else open_list(*root_list);

  while (!open.empty()) {
    // A copy: opening a child may move the frames (what they point at stays put).
    const openFrame top = open.back();
    open.back().next++;
    if (top.object) {
      if (top.next == top.object->size()) {
        w.EndObject();
        open.pop_back();
        continue;
      }
      const auto& [key, value] = *(top.object->begin() + static_cast<std::ptrdiff_t>(top.next));
      // The keys the translation sets are plain: a look at their few bytes is cheaper
      // than the escaping writer, and the bytes are the same.
      if (json::IsPlainKey(key)) w.PlainKey(key);
      else w.Key(key);
      if (const auto* l = std::get_if<BlockList>(&value.v)) open_list(*l);
      else writeFlat(w, value);
    } else {
      if (top.next == top.list->size()) {
        w.EndArray();
        open.pop_back();
        continue;
      }
      open_object((*top.list)[top.next]);
    }
  }
}

}  // namespace

void BlockValue::EncodeJSON(json::Writer& w) const {
  if (const auto* l = std::get_if<BlockList>(&v)) writeTree(w, nullptr, l);
  else writeFlat(w, *this);
}

namespace {

auto KeyLess = [](const BlockObject::Member& m, std::string_view key) { return m.first < key; };

}  // namespace

BlockObject::BlockObject(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) Set(m.first, m.second);
}

BlockValue& BlockObject::Set(std::string_view key, BlockValue value) {
  absent_ = false;
  // Translation sets the members of a block in key order: each goes at the end.
  if (members_.empty() || members_.back().first < key) {
    return members_.emplace_back(std::string(key), std::move(value)).second;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::string(key), std::move(value))->second;
}

BlockValue& BlockObject::operator[](std::string_view key) {
  absent_ = false;
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), BlockValue())->second;
}

const BlockValue* BlockObject::Find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

void BlockObject::EncodeJSON(json::Writer& w) const { writeTree(w, this, nullptr); }

BlockObject::~BlockObject() {
  // Freeing nested lists member by member would recurse once per level: the nested
  // objects are moved out onto a heap list first, and each is freed once its own
  // lists have been moved out the same way, so no destructor finds anything nested.
  auto holds_list = [](const Member& m) {
    const auto* l = std::get_if<BlockList>(&m.second.v);
    return l && !l->empty();
  };
  if (std::none_of(members_.begin(), members_.end(), holds_list)) return;
  std::array<std::byte, kInlineFrames * sizeof(BlockObject)> room;
  std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
  std::pmr::vector<BlockObject> doomed(&arena);
  doomed.reserve(kInlineFrames);
  auto take_lists = [&](BlockObject& o) {
    for (Member& m : o.members_) {
      if (auto* l = std::get_if<BlockList>(&m.second.v)) {
        doomed.insert(doomed.end(), std::make_move_iterator(l->begin()), std::make_move_iterator(l->end()));
        l->clear();
      }
    }
  };
  take_lists(*this);
  while (!doomed.empty()) {
    BlockObject o = std::move(doomed.back());
    doomed.pop_back();
    take_lists(o);
  }
}

namespace {

// About the encoded size of a value: its text plus a little per member, a quarter
// more for escapes. It only sizes the body's buffer, so that a large body is made
// once instead of grown by doubling, which copies it and touches fresh pages each
// time; a body that turns out larger grows as usual.
std::size_t ApproxFlatSize(const BlockValue& v) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view> || std::is_same_v<X, std::string>) {
          return x.size() + x.size() / 4 + 2;
        } else if constexpr (std::is_same_v<X, CacheControlView>) {
          return x.Type.size() + x.TTL.size() + 24;
        } else if constexpr (std::is_same_v<X, RawView>) {
          return x.bytes.size() + x.bytes.size() / 4;
        } else {
          return 16;
        }
      },
      v.v);
}

// The same over a list and everything nested in it, walked like writeTree: the
// lists still being sized are on a heap stack.
std::size_t ApproxSize(const BlockList& root) {
  std::size_t n = 2;
  using Frame = std::pair<const BlockList*, std::size_t>;
  std::array<std::byte, kInlineFrames * sizeof(Frame)> room;
  std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
  std::pmr::vector<Frame> open(&arena);
  open.reserve(kInlineFrames);
  open.emplace_back(&root, 0);
  while (!open.empty()) {
    auto [list, next] = open.back();  // a copy: the pushes below may move the frames
    if (next == list->size()) {
      open.pop_back();
      continue;
    }
    open.back().second++;
    const BlockObject& o = (*list)[next];
    n += 3;
    for (const auto& [k, val] : o) {
      n += k.size() + 4;
      if (const auto* l = std::get_if<BlockList>(&val.v)) {
        n += 2;
        open.emplace_back(l, 0);
      } else {
        n += ApproxFlatSize(val);
      }
    }
  }
  return n;
}

std::size_t ApproxSize(const BlockValue& v) {
  if (const auto* l = std::get_if<BlockList>(&v.v)) return ApproxSize(*l);
  return ApproxFlatSize(v);
}

std::size_t ApproxBodySize(const MessagesRequest& req) {
  std::size_t n = 512 + req.Model.size();
  if (req.System) n += ApproxSize(*req.System);
  if (req.Messages) {
    for (const Message& m : *req.Messages) {
      n += 32 + m.Role.size();
      if (m.Content) n += ApproxSize(*m.Content);
    }
  }
  for (const std::string& s : req.StopSequences) n += s.size() * 2 + 4;
  for (const ToolDef& t : req.Tools) n += 64 + t.Name.size() + t.Description.size() + t.InputSchema.bytes.size();
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

std::shared_ptr<Client> New(std::string_view baseURL, std::string_view apiKey) {
  auto c = std::make_shared<Client>();
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  c->BaseURL = std::string(baseURL);
  c->APIKey = std::string(apiKey);
  c->APIVersion = kAPIVersion;
  c->HTTP = HttpClient::Create();
  return c;
}

Result<SourcePtr<Event>> Client::StreamMessages(const Context& ctx, MessagesRequest req) const {
  req.Stream = true;
  HttpRequest http;
  http.body.reserve(ApproxBodySize(req));
  if (Error err = json::EncodeTo(http.body, req)) return Fail(Wrap(err, "anthropic: marshal"));

  http.url = BaseURL + "/v1/messages";
  if (Error err = CheckURL(http.url)) return Fail(std::move(err));

  http.headers.Set("content-type", "application/json");
  if (KeyInXAPIKey) {
    http.headers.Set("x-api-key", APIKey);
  } else {
    http.headers.Set("authorization", "Bearer " + APIKey);
  }
  http.headers.Set("anthropic-version", APIVersion);
  http.headers.Set("accept", "text/event-stream");
  if (!UserAgent.empty()) http.headers.Set("User-Agent", UserAgent);
  for (const auto& [name, value] : ExtraHeaders) http.headers.Set(name, value);

  std::shared_ptr<HttpClient> transport = HTTP ? HTTP : HttpClient::Create();
  const std::string url = http.url;
  auto resp = transport->Post(ctx, std::move(http));
  if (!resp) {
    Error cause = Wrap(resp.error(), "POST {}", RedactURL(url));
    return Fail(Wrap(cause, "anthropic"));
  }

  const long status = (*resp)->Status();
  if (status < 200 || status > 299) {
    // An error body is shown whole up to a generous bound, so a service that
    // never ends one cannot exhaust the process's memory.
    std::string body = (*resp)->ReadAll(kMaxErrorBody + 1);
    (*resp)->Close();
    if (body.size() > kMaxErrorBody) {
      body.resize(kMaxErrorBody);
      body += fmt::format(" [truncated after {} bytes]", kMaxErrorBody);
    }
    return Fail(Errorf("anthropic: {} -> {}: {}", RedactURL(BaseURL), status, body));
  }

  // The events are read by whoever takes them, on that thread, or, pushed, on the
  // transport's loop as their bytes come.
  return detail::pushableEvents(ctx, std::move(*resp));
}

}  // namespace orvane::anthropic
