#!/bin/sh
# Builds the assertion verifier and its race test with ThreadSanitizer and runs them.
set -eu
src=$1
exec sh "$src/tests/support/tsan.sh" "$2/nonce_race_tsan" "${3:-g++}" "$src" "-lcrypto" \
  runtime/core/assertions.cpp runtime/core/records.cpp runtime/core/canonical.cpp runtime/core/json_forms.cpp \
  common/json/json.cpp common/crypto/crypto.cpp common/codec/codec.cpp common/text/text.cpp common/time/time.cpp \
  common/time/clock.cpp tests/runtime/core/nonce_race_test.cpp runtime/core/assertions.hpp runtime/core/records.hpp \
  common/time/time.hpp "$0"
