// The second generation's lazy block tree (cpp/linear/block_tree.hpp) and exact totals
// (cpp/linear/totals.hpp) against a dense brute force: seeded random trees of picked blocks and
// their sums and differences (shared nodes, `a - a` among them), whose rows by evaluation and by
// counting must be the non-zero entries of the dense sums in column order, with the width the
// sparse library's sums give (float64 once a picked block is, int32 while the values fit it,
// int64 next, float64 past that); chains whose weights pass 2^31, which counting refuses; and
// totals at the edges of int64 and past them, checked with exact integers. Run as
// `test_block_tree CASE SEED` or `test_block_tree --list`.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "linear/block_tree.hpp"
#include "linear/exact_int.hpp"
#include "linear/totals.hpp"

using namespace zk::linear;

namespace {

constexpr int kRounds = 400;

std::int64_t pick(Rng &rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// The nodes of one tree; their addresses stay put while more are made.
using Nodes = std::vector<std::unique_ptr<BlockNode>>;

const BlockNode &add(Nodes &nodes, BlockNode node) {
    nodes.push_back(std::make_unique<BlockNode>(std::move(node)));
    return *nodes.back();
}

// Dense rows x width values, exact in 128 bits.
using Dense = std::vector<std::vector<__int128>>;

Dense dense(const BlockNode &c) {
    Dense d(static_cast<size_t>(c.rows_), std::vector<__int128>(static_cast<size_t>(c.width_), 0));
    if (c.kind_ == BlockNode::Kind::kPicked) {
        for (size_t r = 0; r < d.size(); ++r) d[r][static_cast<size_t>(c.cols_[r])] = 1;
        return d;
    }
    const Dense l = dense(*c.left_), rr = dense(*c.right_);
    for (size_t r = 0; r < d.size(); ++r)
        for (size_t k = 0; k < d[r].size(); ++k) d[r][k] = c.minus_ ? l[r][k] - rr[r][k] : l[r][k] + rr[r][k];
    return d;
}

double value_at(const NativeCsr &m, size_t k) {
    return m.width_ == Dtype::kFloat64 ? m.reals_[k] : static_cast<double>(m.ints_[k]);
}

// The rows as the sparse library's sums store them: the non-zero entries, columns ascending,
// each value exactly the dense one, with `width`.
void check_rows(const NativeCsr &m, const Dense &want, Dtype width) {
    CHECK(m.width_ == width);
    CHECK(m.starts_.size() == want.size() + 1);
    if (m.starts_.size() != want.size() + 1) return;
    CHECK(m.starts_[0] == 0);
    size_t k = 0;
    for (size_t r = 0; r < want.size(); ++r) {
        for (size_t c = 0; c < want[r].size(); ++c) {
            if (want[r][c] == 0) continue;
            CHECK(k < m.cols_.size() && m.cols_[k] == static_cast<int32_t>(c));
            if (k >= m.cols_.size()) return;
            if (width == Dtype::kFloat64)
                CHECK(m.reals_[k] == static_cast<double>(want[r][c]));
            else
                CHECK(static_cast<__int128>(m.ints_[k]) == want[r][c]);
            ++k;
        }
        CHECK(m.starts_[r + 1] == static_cast<int32_t>(k));
    }
    CHECK(m.cols_.size() == k);
    CHECK((width == Dtype::kFloat64 ? m.reals_.size() : m.ints_.size()) == k);
}

bool same(const NativeCsr &a, const NativeCsr &b) {
    if (a.width_ != b.width_ || a.starts_ != b.starts_ || a.cols_ != b.cols_) return false;
    for (size_t k = 0; k < a.cols_.size(); ++k)
        if (value_at(a, k) != value_at(b, k)) return false;
    return true;
}

// A random tree of at most `size` nodes over rows x width: picked leaves (float64 or integers)
// and sums of nodes made before, the same node on both sides among them.
const BlockNode &random_tree(Rng &rng, Nodes &nodes, int64_t rows, int64_t width, int size) {
    auto leaf = [&] {
        std::vector<int32_t> cols(static_cast<size_t>(rows));
        for (int32_t &c : cols) c = static_cast<int32_t>(pick(rng, 0, width - 1));
        return picked_node(std::move(cols), width, pick(rng, 0, 3) == 0);
    };
    add(nodes, leaf());
    for (int i = 1; i < size; ++i) {
        if (pick(rng, 0, 2) == 0) {
            add(nodes, leaf());
            continue;
        }
        const BlockNode &a = *nodes[static_cast<size_t>(pick(rng, 0, nodes.size() - 1))];
        const BlockNode &b = pick(rng, 0, 4) == 0
                                 ? a
                                 : *nodes[static_cast<size_t>(pick(rng, 0, nodes.size() - 1))];
        std::optional<BlockNode> s = sum_node(a, b, pick(rng, 0, 1) == 1);
        CHECK(s.has_value());
        if (s) add(nodes, std::move(*s));
    }
    // The root: the last sum, or the last node.
    for (size_t i = nodes.size(); i-- > 0;)
        if (nodes[i]->kind_ == BlockNode::Kind::kSum) return *nodes[i];
    return *nodes.back();
}

void picked(Rng &rng) {
    for (int round = 0; round < kRounds; ++round) {
        const int64_t rows = pick(rng, 0, 5), width = pick(rng, 1, 6);
        std::vector<int32_t> cols(static_cast<size_t>(rows));
        for (int32_t &c : cols) c = static_cast<int32_t>(pick(rng, 0, width - 1));
        const bool real = pick(rng, 0, 1) == 1;
        const BlockNode p = picked_node(cols, width, real);
        CHECK(p.kind_ == BlockNode::Kind::kPicked && p.rows_ == rows && p.stored_ == rows);
        const NativeCsr m = picked_rows(p);
        check_rows(m, dense(p), real ? Dtype::kFloat64 : Dtype::kInt32);
        CHECK(m.cols_ == cols);
    }
}

void random_trees(Rng &rng) {
    for (int round = 0; round < kRounds; ++round) {
        Nodes nodes;
        const int64_t rows = pick(rng, 0, 4), width = pick(rng, 1, 6);
        const BlockNode &root = random_tree(rng, nodes, rows, width, static_cast<int>(pick(rng, 1, 14)));
        if (root.kind_ != BlockNode::Kind::kSum) continue;
        const Dense want = dense(root);
        const Dtype width_of = root.float_ ? Dtype::kFloat64 : Dtype::kInt32;
        const NativeCsr by_evaluation = evaluate(root);
        check_rows(by_evaluation, want, width_of);
        NativeCsr by_count;
        CHECK(counted_rows(root, by_count));
        check_rows(by_count, want, width_of);
        CHECK(same(by_count, by_evaluation));
        CHECK(same(tree_rows(root), by_evaluation));
    }
}

void shapes_that_do_not_add_up(Rng &rng) {
    const BlockNode a = picked_node({0, 1}, 3, false);
    CHECK(!sum_node(a, picked_node({0}, 3, false), false));
    CHECK(!sum_node(a, picked_node({0, 1}, 4, false), false));
    BlockNode big = picked_node({0, 1}, 3, true);
    big.stored_ = std::numeric_limits<int32_t>::max() - 1;
    CHECK(!sum_node(a, big, false));
    big.stored_ = std::numeric_limits<int32_t>::max() - 2;
    std::optional<BlockNode> s = sum_node(a, big, true);
    CHECK(s && s->float_ && s->minus_ && s->stored_ == std::numeric_limits<int32_t>::max());
    (void)rng;
}

// s + s (s - s), made by hand: sum_node refuses a sum past 2^31 - 1 stored entries, and so no
// tree it makes over rows reaches the weights below.
BlockNode doubled(const BlockNode &s, bool minus) {
    BlockNode c;
    c.kind_ = BlockNode::Kind::kSum;
    c.rows_ = s.rows_;
    c.width_ = s.width_;
    c.stored_ = s.stored_;
    c.float_ = s.float_;
    c.left_ = c.right_ = &s;
    c.minus_ = minus;
    return c;
}

// s_0 = p, s_k = s_{k-1} + s_{k-1}: the picked rows reach the top 2^k ways, which counting takes
// up to 2^31 - 1 and refuses past that; evaluation gives 2^k itself, as int32, int64 and, past
// int64, float64 (where 2^k is exact).
void doubling_chains(Rng &rng) {
    for (int depth : {1, 30, 31, 32, 62, 63, 64, 70}) {
        Nodes nodes;
        const int64_t rows = pick(rng, 1, 3), width = pick(rng, 1, 4);
        std::vector<int32_t> cols(static_cast<size_t>(rows));
        for (int32_t &c : cols) c = static_cast<int32_t>(pick(rng, 0, width - 1));
        const BlockNode *top = &add(nodes, picked_node(cols, width, false));
        for (int k = 0; k < depth; ++k) top = &add(nodes, doubled(*top, false));
        const double value = std::ldexp(1.0, depth);
        const NativeCsr m = evaluate(*top);
        const Dtype width_of = depth < 31   ? Dtype::kInt32
                               : depth < 63 ? Dtype::kInt64
                                            : Dtype::kFloat64;
        CHECK(m.width_ == width_of);
        CHECK(m.cols_ == cols);
        for (size_t k = 0; k < m.cols_.size(); ++k) CHECK(value_at(m, k) == value);
        NativeCsr counted;
        const bool counts = counted_rows(*top, counted);
        CHECK(counts == (depth <= 30));
        if (counts) CHECK(same(counted, m));
        CHECK(same(tree_rows(*top), m));
        // s - s at the top: every entry cancels, whatever the depth below; counting gives the
        // same where it takes the tree.
        const BlockNode &zero = add(nodes, doubled(*top, true));
        const NativeCsr z = evaluate(zero);
        CHECK(z.cols_.empty() &&
              z.starts_ == std::vector<int32_t>(static_cast<size_t>(rows) + 1, 0));
        NativeCsr zc;
        CHECK(counted_rows(zero, zc) == (depth <= 29));
        if (depth <= 29) CHECK(same(zc, z));
    }
    // Blocks of no rows store nothing, so sum_node chains them as deep as a program adds them:
    // counting refuses past 2^31 - 1 ways, evaluation gives the empty rows.
    for (int depth : {30, 31, 40}) {
        Nodes nodes;
        const BlockNode *top = &add(nodes, picked_node({}, 3, pick(rng, 0, 1) == 1));
        for (int k = 0; k < depth; ++k) {
            std::optional<BlockNode> s = sum_node(*top, *top, false);
            CHECK(s.has_value());
            if (!s) return;
            top = &add(nodes, std::move(*s));
        }
        NativeCsr counted;
        CHECK(counted_rows(*top, counted) == (depth <= 30));
        const NativeCsr m = evaluate(*top);
        CHECK(m.starts_ == std::vector<int32_t>{0} && m.cols_.empty());
        CHECK(same(tree_rows(*top), m));
    }
}

// An ExactInt of a 128-bit value, through the halves a caller hands to the host.
ExactInt exact_of(__int128 v) {
    const Int128Halves h = halves(v);
    const ExactInt two32 = ExactInt(std::int64_t{1} << 32);
    const ExactInt low = ExactInt(static_cast<std::int64_t>(h.low_ >> 32)) * two32 +
                         ExactInt(static_cast<std::int64_t>(h.low_ & 0xffffffffu));
    return ExactInt(h.high_) * two32 * two32 + low;
}

// Whether an exact value lies within 128 bits.
bool fits128(const ExactInt &v) {
    std::string hex = v.hex();
    const bool negative = hex[0] == '-';
    hex = hex.substr(negative ? 3 : 2);
    if (hex.size() < 32) return true;
    if (hex.size() > 32) return false;
    if (hex[0] < '8') return true;
    return negative && hex == "8" + std::string(31, '0');
}

std::int64_t edge_value(Rng &rng) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    switch (pick(rng, 0, 4)) {
        case 0:
            return pick(rng, -3, 3);
        case 1:
            return lo + pick(rng, 0, 2);
        case 2:
            return hi - pick(rng, 0, 2);
        default:
            return pick(rng, lo, hi);
    }
}

void totals(Rng &rng) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    __int128 out = 0;
    // The edges: past int64 on either side, the top of 128 bits, one step past it.
    const std::int64_t maxes[] = {hi, hi};
    CHECK(exact_total(maxes, 2, nullptr, out) && out == static_cast<__int128>(hi) * 2);
    CHECK(halves(out).high_ == 0 && halves(out).low_ == 0xfffffffffffffffeu);
    const std::int64_t mins[] = {lo, lo};
    CHECK(exact_total(mins, 2, nullptr, out) && out == static_cast<__int128>(lo) * 2);
    CHECK(halves(out).high_ == -1 && halves(out).low_ == 0);
    CHECK(exact_total(mins, 1, mins, out) && exact_of(out) == ExactInt(lo) * ExactInt(lo));
    CHECK(!exact_total(mins, 2, mins, out));
    const std::int64_t mixed[] = {lo, hi};
    CHECK(exact_total(mins, 2, mixed, out) &&
          exact_of(out) == ExactInt(lo) * ExactInt(lo) + ExactInt(lo) * ExactInt(hi));
    CHECK(exact_total(mins, 0, nullptr, out) && out == 0);
    // Random values, often at the edges: the total exactly where every partial sum fits 128 bits,
    // refused otherwise.
    for (int round = 0; round < 20 * kRounds; ++round) {
        const auto n = static_cast<size_t>(pick(rng, 0, 5));
        std::vector<std::int64_t> c(n), w(n);
        for (size_t i = 0; i < n; ++i) {
            c[i] = edge_value(rng);
            w[i] = edge_value(rng);
        }
        const bool weighted = pick(rng, 0, 3) != 0;
        ExactInt sum;
        bool fits = true;
        for (size_t i = 0; i < n; ++i) {
            sum = sum + (weighted ? ExactInt(c[i]) * ExactInt(w[i]) : ExactInt(c[i]));
            fits = fits && fits128(sum);
        }
        const bool ok = exact_total(c.data(), n, weighted ? w.data() : nullptr, out);
        CHECK(ok == fits);
        if (ok) CHECK(exact_of(out) == sum);
    }
}

const std::map<std::string, std::function<void(Rng &)>> kCases = {
    {"doubling_chains", doubling_chains},
    {"picked", picked},
    {"random_trees", random_trees},
    {"shapes_that_do_not_add_up", shapes_that_do_not_add_up},
    {"totals", totals},
};

}  // namespace

int main(int argc, char **argv) { return run_seeded_cases(argc, argv, kCases); }
