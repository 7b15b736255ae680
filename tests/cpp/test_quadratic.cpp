// Quadratic parts and the Hessian (cpp/linear/quadratic.hpp) against a direct reading of the
// sparse library's steps: seeded random products of rows (zeros of both signs, subnormal halves,
// products past the float range), sums and differences in chains long enough to be folded in
// parts, negations and multiples, each compared bit for bit with a map of stored entries that
// applies the library's rules one operation at a time (a matrix product and a sum store no zero, a
// multiple keeps the structure); the Hessian over fewer and more columns than the part's; the
// first generation's 2Q; and a chain a million sums deep, computed and freed. Run as
// `test_quadratic CASE SEED` or `test_quadratic --list`.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "check.hpp"
#include "linear/quadratic.hpp"
#include "linear/sparse_row.hpp"

using namespace zk::linear;

namespace {

constexpr int kRounds = 300;
constexpr int kColumns = 12;

// Stored entries by (column, row): the library's canonical order.
using Ref = std::map<std::pair<std::int32_t, std::int32_t>, double>;

std::int64_t pick(Rng &rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool finite(const Ref &r) {
    for (const auto &[place, v] : r)
        if (!std::isfinite(v)) return false;
    return true;
}

const double kValues[] = {1.0, -1.0, 2.5, -0.0, 0.0, 3.0, 1e-160, 5e-324, 1e200, -7.25, 0.1};

SparseRow random_row(Rng &rng) {
    SparseRow r;
    r.length_ = kColumns;
    r.index_ = pick(rng, 0, 1) ? IndexType::kInt64 : IndexType::kInt32;
    const bool ints = pick(rng, 0, 3) == 0;
    r.width_ = ints ? Dtype::kInt32 : Dtype::kFloat64;
    for (std::int32_t c = 0; c < kColumns; ++c) {
        if (pick(rng, 0, 3) != 0) continue;
        r.cols_.push_back(c);
        if (ints)
            r.ints_.push_back(pick(rng, -3, 3));
        else
            r.reals_.push_back(kValues[pick(rng, 0, std::size(kValues) - 1)]);
    }
    return r;
}

double value(const SparseRow &r, std::size_t k) {
    return r.real() ? r.reals_[k] : static_cast<double>(r.ints_[k]);
}

// (0.5 * (qc + qc.T)).tocsc() for qc = a b', step by step.
Ref ref_product(const SparseRow &a, const SparseRow &b) {
    Ref outer;  // by (row, column) of qc
    for (std::size_t i = 0; i < a.nnz(); ++i)
        for (std::size_t j = 0; j < b.nnz(); ++j) {
            const double p = value(a, i) * value(b, j);
            if (p != 0.0) outer[{a.cols_[i], b.cols_[j]}] = p;
        }
    Ref out;
    auto at = [&outer](std::int32_t r, std::int32_t c) {
        auto it = outer.find({r, c});
        return it == outer.end() ? 0.0 : it->second;
    };
    for (const auto &[place, p] : outer)
        for (const auto &[r, c] : {place, std::make_pair(place.second, place.first)}) {
            const double s = at(r, c) + at(c, r);
            if (s != 0.0) out[{c, r}] = 0.5 * s;
        }
    return out;
}

Ref ref_sum(const Ref &a, const Ref &b, bool minus) {
    Ref out;
    Ref keys = a;
    keys.insert(b.begin(), b.end());
    for (const auto &[place, unused] : keys) {
        const auto ia = a.find(place), ib = b.find(place);
        const double x = ia == a.end() ? 0.0 : ia->second, y = ib == b.end() ? 0.0 : ib->second;
        const double s = minus ? x - y : x + y;
        if (s != 0.0) out[place] = s;
    }
    return out;
}

Ref ref_scaled(const Ref &a, double k) {
    Ref out = a;
    for (auto &[place, v] : out) v *= k;
    return out;
}

// Q + Q' over `columns` columns, or nothing where an entry lies past them.
std::optional<Ref> ref_hessian(const Ref &q, std::int64_t columns) {
    Ref t;
    for (const auto &[place, v] : q) {
        if (place.first >= columns || place.second >= columns) return std::nullopt;
        t[{place.second, place.first}] = v;
    }
    return ref_sum(q, t, false);
}

bool same(const QuadEntries &got, const Ref &want) {
    if (got.nnz() != want.size()) return false;
    std::size_t k = 0;
    for (const auto &[place, v] : want) {
        const QuadEntry &e = got.entries_[k++];
        if (e.col_ != place.first || e.row_ != place.second || !same_double(e.value_, v))
            return false;
    }
    return true;
}

bool same(const Compressed &got, const Ref &want, std::int64_t columns) {
    if (got.rows_ != columns || got.cols_ != columns) return false;
    if (got.indptr_.size() != static_cast<std::size_t>(columns) + 1 || got.indptr_[0] != 0)
        return false;
    std::size_t k = 0;
    for (const auto &[place, v] : want) {
        if (k >= got.indices_.size() || got.indices_[k] != place.second ||
            !same_double(got.values_.floats_[k], v))
            return false;
        if (got.indptr_[static_cast<std::size_t>(place.first)] > static_cast<std::int64_t>(k) ||
            got.indptr_[static_cast<std::size_t>(place.first) + 1] <= static_cast<std::int64_t>(k))
            return false;
        ++k;
    }
    return k == got.indices_.size() && got.indptr_.back() == static_cast<std::int64_t>(k);
}

struct Item {
    QuadraticPart part_;
    Ref ref_;
};

// One random operation on the pool; the pool grows by its result where the library gives one.
void step(Rng &rng, std::vector<Item> &pool) {
    const auto any = [&]() -> const Item & {
        return pool[static_cast<std::size_t>(pick(rng, 0, static_cast<std::int64_t>(pool.size()) - 1))];
    };
    std::optional<QuadraticPart> got;
    Ref want;
    switch (pick(rng, 0, 5)) {
        case 0: {
            const SparseRow a = random_row(rng), b = random_row(rng);
            got = QuadraticPart::product(a, b, IndexType::kInt32);
            want = ref_product(a, b);
            break;
        }
        case 1:
        case 2: {
            const Item &a = any(), &b = any();
            const bool minus = pick(rng, 0, 1) == 1;
            got = QuadraticPart::sum(a.part_, b.part_, minus);
            want = ref_sum(a.ref_, b.ref_, minus);
            break;
        }
        case 3: {
            const Item &a = any();
            got = a.part_.negated();
            want = ref_scaled(a.ref_, -1.0);
            break;
        }
        case 4: {
            const Item &a = any();
            const double k = kValues[pick(rng, 0, std::size(kValues) - 1)];
            got = a.part_.scaled(k);
            want = ref_scaled(a.ref_, k);
            break;
        }
        default: {
            // A chain of sums, folded in parts as it grows.
            const std::int64_t n = pick(rng, 2, 120);
            Item total = any();
            for (std::int64_t i = 0; i < n; ++i) {
                const Item &b = any();
                const bool minus = pick(rng, 0, 1) == 1;
                std::optional<QuadraticPart> s = QuadraticPart::sum(total.part_, b.part_, minus);
                Ref r = ref_sum(total.ref_, b.ref_, minus);
                CHECK(s.has_value() == finite(r));
                if (!s) return;
                // A copy of the sum, assigned over the total: it holds the sum's entries.
                total.part_ = *s;
                total.ref_ = r;
            }
            got = total.part_;
            want = total.ref_;
        }
    }
    CHECK(got.has_value() == finite(want));
    if (!got) return;
    CHECK(same(got->entries(), want));
    pool.push_back({*got, want});
}

void random_parts(Rng &rng) {
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Item> pool;
        const SparseRow a = random_row(rng), b = random_row(rng);
        if (std::optional<QuadraticPart> p = QuadraticPart::product(a, b, IndexType::kInt32))
            pool.push_back({*p, ref_product(a, b)});
        else
            continue;
        for (int i = 0; i < 30; ++i) step(rng, pool);
        for (const Item &item : pool) {
            CHECK(same(item.part_.entries(), item.ref_));
            for (std::int64_t columns : {std::int64_t{kColumns}, std::int64_t{kColumns + 3},
                                         pick(rng, 1, kColumns)}) {
                std::optional<Compressed> h = hessian(item.part_.entries(), columns);
                std::optional<Ref> r = ref_hessian(item.ref_, columns);
                CHECK(h.has_value() == r.has_value());
                if (h && r) CHECK(same(*h, *r, columns));
            }
        }
    }
}

void index_dtypes(Rng &rng) {
    const SparseRow a = random_row(rng), b = random_row(rng);
    for (IndexType index : {IndexType::kInt32, IndexType::kInt64}) {
        std::optional<QuadraticPart> p = QuadraticPart::product(a, b, index);
        if (!p) continue;
        CHECK(p->index() == index && p->entries().index_ == index);
        CHECK(p->n() == kColumns);
        std::optional<QuadraticPart> s = QuadraticPart::sum(*p, p->negated(), true);
        CHECK(s && s->index() == index);
        std::optional<Compressed> h = hessian(p->entries(), kColumns);
        CHECK(h && h->index_ == index);
    }
    // Parts of different sizes do not add up; rows of different lengths give no product.
    SparseRow c = random_row(rng);
    c.length_ = kColumns + 1;
    CHECK(!QuadraticPart::product(a, c, IndexType::kInt32));
    std::optional<QuadraticPart> p = QuadraticPart::product(a, b, IndexType::kInt32);
    std::optional<QuadraticPart> q = QuadraticPart::product(c, c, IndexType::kInt32);
    if (p && q) CHECK(!QuadraticPart::sum(*p, *q, false));
}

// The first generation's 2Q: Q.tocsc(copy=True) times 2, explicit zeros kept.
void doubled(Rng &) {
    Coo q;
    q.rows_ = q.cols_ = 3;
    q.index_ = IndexType::kInt32;
    q.row_ = {2, 0, 1};
    q.col_ = {0, 2, 1};
    q.values_.type_ = Dtype::kFloat64;
    q.values_.floats_ = {0.5, 0.5, -0.0};
    std::optional<Compressed> h = hessian(q);
    CHECK(h && h->indptr_ == (std::vector<std::int64_t>{0, 1, 2, 3}));
    CHECK(h && h->indices_ == (std::vector<std::int64_t>{2, 1, 0}));
    CHECK(h && same_double(h->values_.floats_[0], 1.0) && same_double(h->values_.floats_[1], -0.0) &&
          same_double(h->values_.floats_[2], 1.0));
    q.values_.floats_ = {std::numeric_limits<double>::max(), 1.0, 1.0};
    CHECK(!hessian(q));
}

// A million sums of empty parts wait on one chain (nothing ever waits to be added to its part of
// 36 entries), which is computed and freed without recursion.
void deep_chain(Rng &) {
    SparseRow empty;
    empty.length_ = kColumns;
    SparseRow one = empty;
    one.width_ = Dtype::kFloat64;
    one.cols_ = {0, 1, 2, 3, 4, 5};
    one.reals_ = {1.0, 1.0, 1.0, 2.0, 1.0, 1.0};
    std::optional<QuadraticPart> nothing = QuadraticPart::product(empty, empty, IndexType::kInt32);
    std::optional<QuadraticPart> total = QuadraticPart::product(one, one, IndexType::kInt32);
    for (int i = 0; i < 1'000'000; ++i)
        total = QuadraticPart::sum(*total, i % 2 ? *nothing : nothing->negated(), i % 3 == 0);
    QuadEntries q = total->entries();
    CHECK(q.nnz() == 36 && q.entries_[21].col_ == 3 && q.entries_[21].row_ == 3);
    CHECK(same_double(q.entries_[21].value_, 4.0));
    std::optional<QuadraticPart> again = *total;
    for (int i = 0; i < 1'000'000; ++i) again = QuadraticPart::sum(*nothing, *again, false);
    total.reset();
    again.reset();
}

}  // namespace

int main(int argc, char **argv) {
    return run_seeded_cases(argc, argv,
                            {{"deep_chain", deep_chain},
                             {"doubled", doubled},
                             {"index_dtypes", index_dtypes},
                             {"random_parts", random_parts}});
}
