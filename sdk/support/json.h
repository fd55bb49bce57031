// JSON: a validating reader into a span tree, a compact writer, and declarative
// record binding shared by both. Each part states its contract in its own header:
// json_reader.h, json_writer.h, json_binding.h.
#pragma once

#include "sdk/support/json_binding.h"
#include "sdk/support/json_reader.h"
#include "sdk/support/json_writer.h"
