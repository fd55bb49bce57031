// Messages API records and the streaming client that turns one request's
// server-sent-event answer into a source of typed events, each read and decoded
// on the thread that takes it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/support/context.h"
#include "sdk/support/error.h"
#include "sdk/support/json.h"
#include "sdk/support/source.h"

namespace orvane::anthropic {

class HttpClient;  // anthropic-compat-client/anthropic/http_stream.h

// ---------------------------------------------------------------------------
// Block objects: the JSON objects of "system" and of each message's "content".
//
// Lifetime rule. Block values may borrow (std::string_view, RawView,
// CacheControlView) instead of copying, so a translated request can point into the
// canonical request it came from. Whoever builds a MessagesRequest with borrowed
// values must keep the borrowed bytes alive and unchanged for as long as the
// request or any copy of it is used; the simple way is to put the owner (for
// example the canonical block's shared_ptr) into MessagesRequest::KeepAlive.
// StreamMessages encodes the body before it returns and reads nothing borrowed
// afterwards. Owned alternatives (std::string, json::Any) need no keep-alive.
//
// Storage rule. Objects and lists may take their storage from a memory resource
// (the translation makes a request's in MessagesRequest::Arenas, so that a large
// request costs a few allocations instead of one per block). A copy always takes
// the default resource, so it lives on its own; an object or list moved out of a
// request must not outlive that request's arena.

class BlockObject;
using BlockList = std::pmr::vector<BlockObject>;

// Written as a record: "type", then "ttl" unless it is empty.
struct CacheControlView {
  std::string_view Type;
  std::string_view TTL;
};

// Raw JSON held elsewhere; validated and written compacted. Empty writes null.
struct RawView {
  std::string_view bytes;
  // Set when `bytes` is known to be valid and in the writer's form already (a
  // json::Raw's `compact`): it is then copied as it is, without a second pass.
  bool compact = false;
};

// Written as {}.
struct EmptyObject {};

// One member value of a block object.
struct BlockValue {
  std::variant<std::string_view,  // borrowed string
               std::string,       // owned string
               bool,
               BlockList,  // nested block objects, [] when empty
               CacheControlView, RawView, EmptyObject,
               json::Any>  // anything else, owned (e.g. a decoded object's members)
      v;

  // Defined below BlockObject: they build the variant, which needs BlockObject whole.
  BlockValue();  // {}, what operator[] inserts
  BlockValue(std::string_view s);
  BlockValue(const char* s);  // borrowed too: meant for literals
  BlockValue(std::string s);  // copies; wrap in string_view to borrow
  // Only a real bool, so that pointers and integers do not turn into true.
  template <class B>
    requires std::same_as<B, bool>
  BlockValue(B b);
  BlockValue(int i);
  BlockValue(std::int64_t i);
  BlockValue(double d);
  BlockValue(BlockList l);
  BlockValue(CacheControlView c);
  BlockValue(RawView r);
  BlockValue(EmptyObject e);
  BlockValue(json::Any a);
  BlockValue(const BlockValue&);
  BlockValue(BlockValue&&) noexcept;
  BlockValue& operator=(const BlockValue&);
  BlockValue& operator=(BlockValue&&) noexcept;
  ~BlockValue();

  void EncodeJSON(json::Writer& w) const;
};

// A JSON object of string keys to BlockValues, written with its keys in sorted
// (byte) order whatever the order of filling, or the absent object, written as null.
// Members live in one vector kept sorted by key: blocks have a handful of members,
// so this costs one allocation where a node map costs one per member. Keys are
// owned; the usual ones fit the small-string buffer and allocate nothing.
class BlockObject {
 public:
  using Member = std::pair<std::string, BlockValue>;

  BlockObject() = default;  // an empty, present object: {}
  // Empty and present, its members stored in `arena`, which must outlive it.
  explicit BlockObject(std::pmr::memory_resource* arena) : members_(arena) {}
  BlockObject(std::initializer_list<Member> members);
  // Copying recurses once per nested list, so only shallow objects should be
  // copied (tests and benchmarks do); the request path moves a translated request
  // into StreamMessages. Encoding and freeing never recurse.
  BlockObject(const BlockObject&) = default;
  BlockObject(BlockObject&&) noexcept = default;
  BlockObject& operator=(const BlockObject&) = default;
  BlockObject& operator=(BlockObject&&) noexcept = default;
  ~BlockObject();
  // The absent object: what an absent block translates to; written as null.
  static BlockObject Absent(std::pmr::memory_resource* arena = std::pmr::get_default_resource()) {
    BlockObject o(arena);
    o.absent_ = true;
    return o;
  }

  bool IsAbsent() const { return absent_; }
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  void reserve(std::size_t n) { members_.reserve(n); }

  // Sets `key` to `value`, replacing an earlier value; makes the object present.
  BlockValue& Set(std::string_view key, BlockValue value);
  // The member for `key`, inserted as {} when missing; makes the object present.
  BlockValue& operator[](std::string_view key);
  // The value of `key`, or nullptr.
  const BlockValue* Find(std::string_view key) const;

  // Members in sorted key order.
  std::pmr::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::pmr::vector<Member>::const_iterator end() const { return members_.end(); }

  void EncodeJSON(json::Writer& w) const;

 private:
  std::pmr::vector<Member> members_;
  bool absent_ = false;
};

inline BlockValue::BlockValue() : v(EmptyObject{}) {}
inline BlockValue::BlockValue(std::string_view s) : v(s) {}
inline BlockValue::BlockValue(const char* s) : v(std::string_view(s)) {}
inline BlockValue::BlockValue(std::string s) : v(std::move(s)) {}
template <class B>
  requires std::same_as<B, bool>
inline BlockValue::BlockValue(B b) : v(b) {}
inline BlockValue::BlockValue(int i) : v(json::Any(i)) {}
inline BlockValue::BlockValue(std::int64_t i) : v(json::Any(i)) {}
inline BlockValue::BlockValue(double d) : v(json::Any(d)) {}
inline BlockValue::BlockValue(BlockList l) : v(std::move(l)) {}
inline BlockValue::BlockValue(CacheControlView c) : v(c) {}
inline BlockValue::BlockValue(RawView r) : v(r) {}
inline BlockValue::BlockValue(EmptyObject e) : v(e) {}
inline BlockValue::BlockValue(json::Any a) : v(std::move(a)) {}
inline BlockValue::BlockValue(const BlockValue&) = default;
inline BlockValue::BlockValue(BlockValue&&) noexcept = default;
inline BlockValue& BlockValue::operator=(const BlockValue&) = default;
inline BlockValue& BlockValue::operator=(BlockValue&&) noexcept = default;
inline BlockValue::~BlockValue() = default;

// ---------------------------------------------------------------------------
// Request records (written only).

struct RequestMetadata {
  std::string UserID;
};
constexpr auto JsonFields(json::Type<RequestMetadata>) {
  return std::tuple{json::Field("user_id", &RequestMetadata::UserID, json::kOmitEmpty)};
}

struct Message {
  std::string Role;
  // Absent writes "content": null.
  std::optional<BlockList> Content;
};
constexpr auto JsonFields(json::Type<Message>) {
  return std::tuple{json::Field("role", &Message::Role), json::Field("content", &Message::Content)};
}

struct ToolDef {
  std::string Name;
  std::string Description;
  json::Raw InputSchema;  // empty writes null
};
constexpr auto JsonFields(json::Type<ToolDef>) {
  return std::tuple{json::Field("name", &ToolDef::Name),
                    json::Field("description", &ToolDef::Description, json::kOmitEmpty),
                    json::Field("input_schema", &ToolDef::InputSchema)};
}

struct ToolChoice {
  std::string Type;
  std::string Name;
};
constexpr auto JsonFields(json::Type<ToolChoice>) {
  return std::tuple{json::Field("type", &ToolChoice::Type), json::Field("name", &ToolChoice::Name, json::kOmitEmpty)};
}

struct ThinkingConfig {
  std::string Type;
  std::int64_t BudgetTokens = 0;
};
constexpr auto JsonFields(json::Type<ThinkingConfig>) {
  return std::tuple{json::Field("type", &ThinkingConfig::Type),
                    json::Field("budget_tokens", &ThinkingConfig::BudgetTokens, json::kOmitEmpty)};
}

// The arenas a request's objects and lists may live in. Assigning to a request keeps
// the arenas it had and shares the other's: its containers keep their storage when
// assigned to, and the objects moved or copied in may live in the other's arena.
// Copies and moves share them too, so no arena goes before a container in it.
class RequestArenas {
 public:
  RequestArenas() = default;
  RequestArenas(const RequestArenas&) = default;
  // A request made by moving takes every container's storage whole, so nothing is left
  // in the arenas for the one moved from.
  RequestArenas(RequestArenas&&) noexcept = default;
  RequestArenas& operator=(const RequestArenas& o) {
    if (this == &o) return *this;
    if (o.first_) Add(o.first_);
    for (const auto& a : o.more_) Add(a);
    return *this;
  }
  // Shares rather than takes: a container moved into one of another arena moves its
  // elements and keeps its storage, so the request moved from still uses its arenas.
  RequestArenas& operator=(RequestArenas&& o) {  // NOLINT(performance-noexcept-move-constructor): may allocate
    return *this = static_cast<const RequestArenas&>(o);
  }
  ~RequestArenas() = default;

  void Add(std::shared_ptr<std::pmr::memory_resource> arena) {
    if (!first_) first_ = std::move(arena);
    else if (arena != first_) more_.push_back(std::move(arena));
  }
  // The first one added (the translation's), or null.
  std::pmr::memory_resource* First() const { return first_.get(); }

 private:
  std::shared_ptr<std::pmr::memory_resource> first_;
  std::vector<std::shared_ptr<std::pmr::memory_resource>> more_;  // after assignments
};

struct MessagesRequest {
  // Not written: where the translation keeps the block objects and lists it makes
  // (see the storage rule above); first, so that they go after everything in them.
  RequestArenas Arenas;
  std::string Model;
  std::optional<BlockValue> System;  // any JSON value; omitted when absent
  std::optional<std::vector<Message>> Messages;  // absent writes null
  std::int64_t MaxTokens = 0;
  std::optional<double> Temperature;
  std::vector<std::string> StopSequences;
  std::vector<ToolDef> Tools;
  std::optional<anthropic::ToolChoice> ToolChoice;
  std::optional<ThinkingConfig> Thinking;
  bool Stream = false;
  std::optional<RequestMetadata> Metadata;

  // Not written: owners of the bytes that borrowed block values point into.
  std::vector<std::shared_ptr<const void>> KeepAlive;
};
constexpr auto JsonFields(json::Type<MessagesRequest>) {
  return std::tuple{json::Field("model", &MessagesRequest::Model),
                    json::Field("system", &MessagesRequest::System, json::kOmitEmpty),
                    json::Field("messages", &MessagesRequest::Messages),
                    json::Field("max_tokens", &MessagesRequest::MaxTokens),
                    json::Field("temperature", &MessagesRequest::Temperature, json::kOmitEmpty),
                    json::Field("stop_sequences", &MessagesRequest::StopSequences, json::kOmitEmpty),
                    json::Field("tools", &MessagesRequest::Tools, json::kOmitEmpty),
                    json::Field("tool_choice", &MessagesRequest::ToolChoice, json::kOmitEmpty),
                    json::Field("thinking", &MessagesRequest::Thinking, json::kOmitEmpty),
                    json::Field("stream", &MessagesRequest::Stream),
                    json::Field("metadata", &MessagesRequest::Metadata, json::kOmitEmpty)};
}

// ---------------------------------------------------------------------------
// Stream records (read only). Each event is decoded fresh and owned by its taker.

struct Usage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadInputTokens = 0;
  std::int64_t CacheCreationInputTokens = 0;
};
constexpr auto JsonFields(json::Type<Usage>) {
  return std::tuple{json::Field("input_tokens", &Usage::InputTokens, json::kOmitEmpty),
                    json::Field("output_tokens", &Usage::OutputTokens, json::kOmitEmpty),
                    json::Field("cache_read_input_tokens", &Usage::CacheReadInputTokens, json::kOmitEmpty),
                    json::Field("cache_creation_input_tokens", &Usage::CacheCreationInputTokens, json::kOmitEmpty)};
}

struct MessageEnvelope {
  std::string ID;
  std::string Type;
  std::string Role;
  std::string Model;
  std::string StopReason;
  std::optional<anthropic::Usage> Usage;
};
constexpr auto JsonFields(json::Type<MessageEnvelope>) {
  return std::tuple{json::Field("id", &MessageEnvelope::ID),
                    json::Field("type", &MessageEnvelope::Type),
                    json::Field("role", &MessageEnvelope::Role),
                    json::Field("model", &MessageEnvelope::Model),
                    json::Field("stop_reason", &MessageEnvelope::StopReason),
                    json::Field("usage", &MessageEnvelope::Usage, json::kOmitEmpty)};
}

struct BlockStart {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string ID;
  std::string Name;
  json::Raw Input;
};
constexpr auto JsonFields(json::Type<BlockStart>) {
  return std::tuple{json::Field("type", &BlockStart::Type),
                    json::Field("text", &BlockStart::Text, json::kOmitEmpty),
                    json::Field("thinking", &BlockStart::Thinking, json::kOmitEmpty),
                    json::Field("id", &BlockStart::ID, json::kOmitEmpty),
                    json::Field("name", &BlockStart::Name, json::kOmitEmpty),
                    json::Field("input", &BlockStart::Input, json::kOmitEmpty)};
}

struct BlockDelta {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string PartialJSON;
  std::string Signature;
  std::string StopReason;
  std::string StopSequence;
};
constexpr auto JsonFields(json::Type<BlockDelta>) {
  return std::tuple{json::Field("type", &BlockDelta::Type),
                    json::Field("text", &BlockDelta::Text, json::kOmitEmpty),
                    json::Field("thinking", &BlockDelta::Thinking, json::kOmitEmpty),
                    json::Field("partial_json", &BlockDelta::PartialJSON, json::kOmitEmpty),
                    json::Field("signature", &BlockDelta::Signature, json::kOmitEmpty),
                    json::Field("stop_reason", &BlockDelta::StopReason, json::kOmitEmpty),
                    json::Field("stop_sequence", &BlockDelta::StopSequence, json::kOmitEmpty)};
}

struct ErrorBody {
  std::string Type;
  std::string Message;
};
constexpr auto JsonFields(json::Type<ErrorBody>) {
  return std::tuple{json::Field("type", &ErrorBody::Type), json::Field("message", &ErrorBody::Message)};
}

// The kind of a stream event ("content_block_delta", "message_stop", ...). The kinds
// the service sends are short and are kept inline, so decoding an event's kind
// allocates nothing; a longer one is kept on the heap. Reads and compares as text.
class EventType {
 public:
  EventType() = default;
  EventType(std::string_view s) { assign(s); }
  EventType(const char* s) { assign(s); }
  EventType(const std::string& s) { assign(s); }
  EventType& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  EventType& operator=(const char* s) { return *this = std::string_view(s); }
  EventType& operator=(const std::string& s) { return *this = std::string_view(s); }

  std::string_view view() const { return len_ <= kInline ? std::string_view(inline_, len_) : std::string_view(long_); }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  bool empty() const { return len_ == 0; }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const EventType& a, const EventType& b) { return a.view() == b.view(); }
  friend bool operator==(const EventType& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const EventType& a, const char* b) { return a.view() == b; }
  friend bool operator==(const EventType& a, const std::string& b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const EventType& t) { return os << t.view(); }

 private:
  static constexpr std::size_t kInline = 31;
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      std::copy(s.begin(), s.end(), inline_);
      long_.clear();
    } else {
      long_.assign(s);
    }
    len_ = s.size();
  }
  char inline_[kInline] = {};
  std::size_t len_ = 0;  // longer than kInline: the text is in long_
  std::string long_;
};

// One server-sent event. Type "error" marks a failure, reported by the service or
// made by the stream's EventReader (Error->Type "stream_error").
struct Event {
  EventType Type;
  std::optional<MessageEnvelope> Message;
  std::int64_t Index = 0;
  std::optional<BlockStart> ContentBlock;
  std::optional<BlockDelta> Delta;
  std::optional<anthropic::Usage> Usage;
  std::optional<ErrorBody> Error;
};
constexpr auto JsonFields(json::Type<Event>) {
  return std::tuple{json::Field("type", &Event::Type),
                    json::Field("message", &Event::Message, json::kOmitEmpty),
                    json::Field("index", &Event::Index, json::kOmitEmpty),
                    json::Field("content_block", &Event::ContentBlock, json::kOmitEmpty),
                    json::Field("delta", &Event::Delta, json::kOmitEmpty),
                    json::Field("usage", &Event::Usage, json::kOmitEmpty),
                    json::Field("error", &Event::Error, json::kOmitEmpty)};
}

}  // namespace orvane::anthropic

// Bound as a JSON string exactly as a std::string member is: the same texts, the same
// type error, null leaves it as it was.
template <>
struct orvane::json::Codec<orvane::anthropic::EventType> {
  static Error Read(const Value& v, anthropic::EventType& out, DecodeState& st) {
    if (v.kind() == Kind::kString) {
      std::string scratch;
      out = v.StringView(scratch);
    } else if (!v.IsNull()) {
      st.TypeError(v, "string");
    }
    return {};
  }
  // For the direct decoding (json_direct.h): the decoded text of a string.
  static void AssignString(anthropic::EventType& out, std::string_view s) { out = s; }
  static void Write(Writer& w, const anthropic::EventType& t) { w.String(t.view()); }
  static bool IsEmpty(const anthropic::EventType& t) { return t.empty(); }
};

namespace orvane::anthropic {

// ---------------------------------------------------------------------------
// Client

inline constexpr char kAPIVersion[] = "2023-06-01";
// Error answers are shown with their body up to this many bytes.
inline constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

// Built once and shared by all streams. Set UserAgent and ExtraHeaders before the
// first stream; StreamMessages only reads the fields, from any number of threads.
struct Client {
  std::string BaseURL;  // without a trailing "/"
  std::string APIKey;
  std::string APIVersion;
  std::string UserAgent;  // empty: no User-Agent header
  // Some gateways read the key only from "x-api-key": then it goes there and no
  // "authorization" header is sent.
  bool KeyInXAPIKey = false;
  // Applied after all other headers, names compared without regard to case.
  std::map<std::string, std::string> ExtraHeaders;
  std::shared_ptr<HttpClient> HTTP;

  // Posts `req` (Stream set true in this copy; move the request in to avoid a
  // copy) to BaseURL + "/v1/messages" and, on a 2xx answer, returns the source of
  // the answer's events. Each Take reads and decodes the next event on the taking
  // thread, so nothing is read from the service before the consumer asks, and a
  // consumer that stops taking holds the service back. Failures before the answer
  // are the error; later ones arrive as one "error" event before the end.
  // Cancelling `ctx` ends a read in progress; dropping the source gives up the
  // rest of the answer. Error texts show the URL with its password masked
  // (RedactURL).
  [[nodiscard]] Result<SourcePtr<Event>> StreamMessages(const Context& ctx, MessagesRequest req) const;
};

// A client for `baseURL` (every trailing "/" removed) with the API version
// "2023-06-01" and an HTTP client that gives up after 300 seconds of silence from the service.
std::shared_ptr<Client> New(std::string_view baseURL, std::string_view apiKey);

}  // namespace orvane::anthropic
