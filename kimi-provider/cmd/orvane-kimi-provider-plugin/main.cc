// orvane-kimi-provider-plugin: serves the Kimi provider to the host over stdin/stdout.
#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"

int main() { orvane::compat::Main(orvane::kimi::kSpec); }
