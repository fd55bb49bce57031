// The host API over the connection.
#include "sdk/plugin/hostapi_impl.h"

namespace orvane::plugin {

namespace {

// The log params in key order, since the host reads them as a map.
struct logParams {
  std::optional<json::AnyMap> Attrs;  // absent is written as null
  std::string_view Level;
  std::string_view Msg;
};
constexpr auto JsonFields(json::Type<logParams>) {
  return std::tuple{json::Field("attrs", &logParams::Attrs), json::Field("level", &logParams::Level),
                    json::Field("msg", &logParams::Msg)};
}

}  // namespace

void hostAPIImpl::EmitNotification(std::string_view method, json::Encodable value) {
  if (auto conn = conn_.lock()) (void)conn->Notify(Context::Background(), method, value);
}

void hostAPIImpl::Log(std::string_view level, std::string_view msg, std::optional<json::AnyMap> attrs) {
  auto conn = conn_.lock();
  if (!conn) return;
  (void)conn->Notify(Context::Background(), "orvane/host/log", logParams{std::move(attrs), level, msg});
}

}  // namespace orvane::plugin
