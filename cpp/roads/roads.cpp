// The switch of the native roads (see roads.hpp).
#include "roads/roads.hpp"

namespace zk::roads {

namespace {

Switch g_own_switch;

// A name of the list, without the blanks around it.
std::string_view trimmed(std::string_view name) {
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return name;
}

}  // namespace

Switch *g_switch = &g_own_switch;

std::optional<std::uint32_t> parse(const char *value, std::string_view &unknown) {
    if (!value) return 0;
    const std::string_view v(value);
    if (v == kAllOff) return (std::uint32_t{1} << kCount) - 1;
    if (v.substr(0, kSomeOff.size()) != kSomeOff) return 0;
    std::uint32_t bits = 0;
    std::string_view rest = v.substr(kSomeOff.size());
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = trimmed(rest.substr(0, comma));
        std::size_t i = 0;
        while (i < kCount && name != kNames[i]) ++i;
        if (i == kCount) {
            unknown = name;
            return std::nullopt;
        }
        bits |= std::uint32_t{1} << i;
        if (comma == std::string_view::npos) return bits;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace zk::roads
