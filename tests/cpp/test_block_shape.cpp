// The layout of a first generation's block (cpp/lp1/block_shape.hpp): seeded random shapes of up
// to five dimensions, some of them empty, laid out as the variable blocks lay them out (the first
// dimension fastest). Every column of a block is one of its elements, and its indexes, read back
// from the column, lie in their dimensions and give the column again; the columns beside the
// block are none of its elements; a block with an empty dimension holds no column, and reading
// indexes back from it is refused. Run as `test_block_shape CASE SEED` or `test_block_shape
// --list`.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "lp1/block_shape.hpp"

using zk::lp1::BlockShape;

namespace {

constexpr int kRounds = 300;

std::int64_t pick(Rng &rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// A shape as a variable block has it: each stride the product of the sizes before it.
BlockShape any_shape(Rng &rng, std::int64_t least_size) {
    BlockShape b;
    b.first_ = pick(rng, 0, 1000);
    const std::int64_t dims = pick(rng, 0, 5);
    std::int64_t running = 1;
    for (std::int64_t d = 0; d < dims; ++d) {
        const std::int64_t size = pick(rng, least_size, 4);
        b.sizes_.push_back(size);
        b.strides_.push_back(running);
        running *= size;
    }
    return b;
}

std::int64_t column_of(const BlockShape &b, const std::vector<std::int64_t> &index) {
    std::int64_t column = b.first_;
    for (std::size_t d = 0; d < index.size(); ++d) column += index[d] * b.strides_[d];
    return column;
}

void every_column_is_an_element(Rng &rng) {
    for (int round = 0; round < kRounds; ++round) {
        const BlockShape b = any_shape(rng, 1);
        const std::int64_t count = zk::lp1::element_count(b);
        std::int64_t expected = 1;
        for (std::int64_t size : b.sizes_) expected *= size;
        CHECK(count == expected);
        std::vector<std::int64_t> index(b.sizes_.size());
        for (std::int64_t column = b.first_; column < b.first_ + count; ++column) {
            CHECK(zk::lp1::holds_column(b, column));
            zk::lp1::element_indexes(b, column, index.data());
            for (std::size_t d = 0; d < index.size(); ++d)
                CHECK(index[d] >= 0 && index[d] < b.sizes_[d]);
            CHECK(column_of(b, index) == column);
        }
        CHECK(!zk::lp1::holds_column(b, b.first_ - 1));
        CHECK(!zk::lp1::holds_column(b, b.first_ + count));
    }
}

void an_empty_dimension_holds_no_column(Rng &rng) {
    for (int round = 0; round < kRounds; ++round) {
        BlockShape b = any_shape(rng, 0);
        if (b.sizes_.empty()) continue;
        const bool empty = zk::lp1::element_count(b) == 0;
        bool found_empty = false;
        for (std::int64_t size : b.sizes_) found_empty = found_empty || size == 0;
        CHECK(empty == found_empty);
        if (!empty) continue;
        CHECK(!zk::lp1::holds_column(b, b.first_));
        // A stride after an empty dimension is 0: no element's indexes can be read back.
        bool zero_stride = false;
        for (std::size_t d = 1; d < b.strides_.size(); ++d)
            zero_stride = zero_stride || b.strides_[d] == 0;
        if (!zero_stride) continue;
        std::vector<std::int64_t> index(b.sizes_.size());
        bool refused = false;
        try {
            zk::lp1::element_indexes(b, b.first_, index.data());
        } catch (const std::logic_error &) {
            refused = true;
        }
        CHECK(refused);
    }
}

}  // namespace

int main(int argc, char **argv) {
    return run_seeded_cases(argc, argv,
                            {{"every_column_is_an_element", every_column_is_an_element},
                             {"an_empty_dimension_holds_no_column", an_empty_dimension_holds_no_column}});
}
