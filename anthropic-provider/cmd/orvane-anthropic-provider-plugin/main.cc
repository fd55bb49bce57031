// orvane-anthropic-provider-plugin: serves an Anthropic-compatible endpoint to the
// host over stdin/stdout.
#include "anthropic-provider/cmd/orvane-anthropic-provider-plugin/provider.h"

int main() { orvane::compat::Main(orvane::anthropic_provider::kSpec); }
