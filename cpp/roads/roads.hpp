// The switch of the native roads. Each road is a faster way to a result the library also has
// without it (the host's `eval` of a text, the sparse library's own operations); each can be
// switched off alone, so that its results can be compared with the way beneath it and what it
// buys can be measured (bench/bench_roads.py). The environment variable ZK_ENCODER_NATIVE_ROUTES
// says which are off: "off" switches every road off, "off:totals,quadratic" those named; any
// other value, or none, leaves them all on. A name that is no road's is refused.
//
// The variable is read once, when the package loads (and again only when the tests ask for it):
// a look-up of the environment costs a scan of every variable, far more than the operations the
// roads serve. What it says is one word of bits that the package's modules share, so a check
// costs one load.
//
// Python-free, so that the components can ask too; each module attaches the word it and its
// components read to the package's one (common/road_switch.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zk::roads {

inline constexpr const char *kSwitch = "ZK_ENCODER_NATIVE_ROUTES";
inline constexpr std::string_view kAllOff = "off";
inline constexpr std::string_view kSomeOff = "off:";

// The roads, in the order of their bits. docs/design.md says what each serves and where to start
// reading it; the names below are the ones the variable takes.
enum class Road : unsigned {
    kTexts,        // first generation: for-all and objective texts evaluated natively
    kTerms,        // first generation: the values known beside the texts, taken without reading
    kElementSums,  // first generation: short sums of elements computed once per form
    kFormulas,     // pseudo-Boolean formula texts evaluated natively
    kTemplates,    // the dumper's clause templates instantiated without evaluation
    kTotals,       // second generation: running totals of rows (`sum()`, `e += t`)
    kRows,         // second generation: arithmetic of native rows
    kQuadratic,    // second generation: native quadratic parts
    kBlocks,       // second generation: the lazy block tree
    kLargeBlocks,  // second generation: the shortcuts for large blocks
    kCount,
};

inline constexpr std::size_t kCount = static_cast<std::size_t>(Road::kCount);

inline constexpr const char *kNames[kCount] = {
    "texts",  "terms", "element_sums", "formulas", "templates",
    "totals", "rows",  "quadratic",    "blocks",   "large_blocks",
};

// What the package's modules share: the roads switched off, one bit each, and how often each
// road was tried while on (the tests' probe that a program goes through a road: one increment
// beside the check, under the interpreter's lock).
struct Switch {
    std::uint32_t off_ = 0;
    std::uint64_t tried_[kCount] = {};
};

// This module's view of the package's switch: its own (every road on) until the module attaches
// it to the package's (common/road_switch.hpp), as the direct C++ tests leave it.
extern Switch *g_switch;

inline constexpr std::uint32_t bit(Road r) { return std::uint32_t{1} << static_cast<unsigned>(r); }

// Whether road `r` is switched off.
inline bool off(Road r) { return (g_switch->off_ & bit(r)) != 0; }

// Whether road `r` is on; counted as tried when it is.
inline bool on(Road r) {
    if (off(r)) return false;
    ++g_switch->tried_[static_cast<unsigned>(r)];
    return true;
}

// The bits a value of the variable gives (null: unset); std::nullopt with `unknown` set to the
// first name that is no road's.
std::optional<std::uint32_t> parse(const char *value, std::string_view &unknown);

}  // namespace zk::roads
