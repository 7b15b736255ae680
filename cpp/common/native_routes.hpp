// The one switch of the native routes: while the environment variable ZK_ENCODER_NATIVE_ROUTES
// holds "off", every text the library would read and evaluate itself (first-generation linear
// texts, pseudo-Boolean formula texts, the clause templates the dumper instantiates) goes to the
// host's `eval`, and the second generation's native roads (the direct road of simple rows, the
// plain rows, running totals and quadratic parts, the lazy block tree, the shortcuts for large
// blocks) give way to the sparse library's own operations, which every operation has. It is read
// at each evaluation, so a test can compare both routes over the same program in one process.
#pragma once

#include <cstdlib>
#include <cstring>

namespace zk {

inline constexpr const char *kNativeRoutesSwitch = "ZK_ENCODER_NATIVE_ROUTES";
inline constexpr const char *kNativeRoutesOff = "off";

// Whether the native routes are switched off.
inline bool native_routes_off() {
    const char *v = std::getenv(kNativeRoutesSwitch);
    return v != nullptr && std::strcmp(v, kNativeRoutesOff) == 0;
}

}  // namespace zk
