#pragma once
// The core library's one entry point: records, assertions, the environment contract, and the
// canonical JSON, identifiers, redaction and request ids the bridge uses.
#include "runtime/core/assertions.hpp"
#include "runtime/core/canonical.hpp"
#include "runtime/core/env_contract.hpp"
#include "runtime/core/ids.hpp"
#include "runtime/core/records.hpp"
#include "runtime/core/redact.hpp"
#include "runtime/core/request_id.hpp"
