// The tests' ScopedEnv, under the name these tests use.
#pragma once

#include "testing/scoped_env.h"

namespace orvane::kimi {
using testkit::ScopedEnv;
}  // namespace orvane::kimi
