#pragma once
// The only definitions the host's channel library and the controller emulator
// share: the fixed inputs of the key derivation after an ECDHE key agreement.
// Both ends must derive the same key from the same shared secret, so both
// take the label and the context from here; every offset and layout is
// written separately on each side.
#include <cstddef>

namespace KnalKdf {

// 8 ASCII bytes, no terminator on the wire.
constexpr char kLabel[] = "KNALECDH";
constexpr std::size_t kLabelSize = 8;

// 14 ASCII bytes, no terminator on the wire.
constexpr char kContext[] = "KeloHostSecure";
constexpr std::size_t kContextSize = 14;

static_assert(sizeof(kLabel) == kLabelSize + 1, "label must be 8 bytes");
static_assert(sizeof(kContext) == kContextSize + 1, "context must be 14 bytes");

} // namespace KnalKdf
