// How a model tells its own blocks (the linear generations' variable blocks, the pseudo-Boolean
// model's variable families) from another model's. Texts name blocks, and a model evaluates a
// text with its own blocks bound to their names: a reference written by another model's block of
// the same name would silently become one of this model's. So each block has an identity of its
// own, the address of an object made for that block which every expression naming the block keeps
// alive (so no other block can come to have it while the expression lives), and the model finds
// what it holds under that block's name. The expression is the model's own only where that has
// the recorded identity.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zk {

// The identities an expression's text names (none: null), ordered by identity, each once.
template <typename Id>
struct IdentitySet {
    std::vector<std::shared_ptr<const Id>> ids_;
};
template <typename Id>
using IdentitySetPtr = std::shared_ptr<const IdentitySet<Id>>;

// The identities of both operands of an operator. Most operands name blocks the other already
// names: the result then shares that operand's set, and a chain of operators over a few blocks
// makes no new set at each step.
template <typename Id>
IdentitySetPtr<Id> merged_identities(const IdentitySetPtr<Id> &a, const IdentitySetPtr<Id> &b) {
    if (!b || a == b) return a;
    if (!a) return b;
    auto before = std::owner_less<std::shared_ptr<const Id>>();
    if (std::includes(a->ids_.begin(), a->ids_.end(), b->ids_.begin(), b->ids_.end(), before))
        return a;
    if (std::includes(b->ids_.begin(), b->ids_.end(), a->ids_.begin(), a->ids_.end(), before))
        return b;
    auto out = std::make_shared<IdentitySet<Id>>();
    std::set_union(a->ids_.begin(), a->ids_.end(), b->ids_.begin(), b->ids_.end(),
                   std::back_inserter(out->ids_), before);
    return out;
}

// A set of one identity.
template <typename Id>
IdentitySetPtr<Id> identity_set_of(std::shared_ptr<const Id> id) {
    auto out = std::make_shared<IdentitySet<Id>>();
    out->ids_.push_back(std::move(id));
    return out;
}

using BlockIdentity = const void *;

// The first of `records` whose identity (`identity_of(record)`) is not that of what the model
// holds under the record's name (`held_identity(record)`: null where the model holds nothing
// there, or what is no block), or null where the model holds every one. `held_identity` may run
// program code (a name's `__eq__`): `records` is the caller's own copy.
template <typename Record, typename IdentityOf, typename HeldIdentity>
const Record *first_foreign_block(const std::vector<Record> &records, IdentityOf identity_of,
                                  HeldIdentity held_identity) {
    for (const Record &record : records)
        if (held_identity(record) != identity_of(record)) return &record;
    return nullptr;
}

// BuildError: a row, formula or target may hold only the variables of the model it is given to.
inline std::string foreign_block_message(const std::string &block) {
    return "Variable " + block + " belongs to another model";
}

}  // namespace zk
