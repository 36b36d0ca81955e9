/*
 * Keeps free ranges sorted by address in a balanced tree. Ranges sit in linked leaves, and each
 * inner node stores, for each child, the end of its last range and its largest size. Searches use
 * these summaries to pick one child per level, so a change in a leaf must be carried up to its
 * ancestors. Index 0 means no node, for the root, parents and leaf links alike. A handle is a leaf
 * and a slot, so insert and erase can make handles to other blocks stale.
 */
#include "runtime/src/lib/memory_management/FreeBlockTree"

#include <algorithm>

namespace kivo::runtime::memory_management {

// Needs at least one range, as the last one is read without a test. Being sorted and disjoint, the
// last range also has the highest end.
FreeBlockTree::Summary FreeBlockTree::leaf_summary(Index leaf) const {
  const Leaf& f = leaves_[leaf];
  uint64_t largest = 0;
  for (uint32_t s = 0; s < f.count; ++s) largest = std::max(largest, f.ranges[s].size);
  const Range& last = f.ranges[f.count - 1];
  return {last.base + last.size, largest};
}

// Uses only the summaries stored in this node, so those must be up to date before its parent's
// are.
FreeBlockTree::Summary FreeBlockTree::inner_summary(Index inner) const {
  const Inner& in = inners_[inner];
  uint64_t largest = 0;
  for (uint32_t k = 0; k < in.count; ++k) largest = std::max(largest, in.largest[k]);
  return {in.last_end[in.count - 1], largest};
}

// The scan has no end test, so child must really be a child of inner.
uint32_t FreeBlockTree::child_slot(Index inner, Index child) const {
  const Inner& in = inners_[inner];
  uint32_t k = 0;
  while (in.child[k] != child) ++k;
  return k;
}

// Carries a changed summary towards the root and stops at the first ancestor that already has the
// right values, since nothing above it can differ. In a leaf with sizes 10, 50 and 20, shrinking
// the first to 5 from its front changes neither the end nor the largest, so the parent stops it.
void FreeBlockTree::update_above(Index node, bool leaf) {
  Summary s = summary(node, leaf);
  for (Index p = leaf ? leaves_[node].parent : inners_[node].parent; p != 0; p = inners_[p].parent) {
    Inner& in = inners_[p];
    const uint32_t k = child_slot(p, node);
    if (in.last_end[k] == s.last_end && in.largest[k] == s.largest) return;
    in.last_end[k] = s.last_end;
    in.largest[k] = s.largest;
    node = p;
    s = inner_summary(p);
  }
}

// Places right directly after left under the same parent and refreshes both summaries. A full
// parent is split in turn, which can carry on up to a new root.
void FreeBlockTree::add_sibling(Index left, Index right, bool leaf) {
  const Index p = parent_of(left, leaf);
  if (p == 0) {
    // `left` was the root: the tree grows a level.
    const Index root = inners_.acquire();
    Inner& in = inners_[root];
    in.leaf_children = leaf;
    in.count = 2;
    in.child[0] = left;
    in.child[1] = right;
    for (uint32_t k = 0; k < 2; ++k) {
      const Summary s = summary(in.child[k], leaf);
      in.last_end[k] = s.last_end;
      in.largest[k] = s.largest;
      parent_of(in.child[k], leaf) = root;
    }
    root_ = root;
    ++height_;
    return;
  }

  // The children of p with `right` after `left`, as they will be.
  Index child[kFanout + 1];
  // May reach kFanout + 1, hence the spare slot in the arrays. They are copies, so fill can
  // overwrite p while reading from them.
  const uint32_t count = inners_[p].count + 1;
  const uint32_t at = child_slot(p, left) + 1;
  {
    const Inner& in = inners_[p];
    std::copy(in.child, in.child + at, child);
    child[at] = right;
    std::copy(in.child + at, in.child + in.count, child + at + 1);
  }
  uint64_t last_end[kFanout + 1];
  uint64_t largest[kFanout + 1];
  {
    const Inner& in = inners_[p];
    std::copy(in.last_end, in.last_end + at, last_end);
    std::copy(in.last_end + at, in.last_end + in.count, last_end + at + 1);
    std::copy(in.largest, in.largest + at, largest);
    std::copy(in.largest + at, in.largest + in.count, largest + at + 1);
  }
  // Only left, which may have changed, and right, which is new, need fresh summaries; the others
  // just shift along.
  for (const uint32_t k : {at - 1, at}) {
    const Summary s = summary(child[k], leaf);
    last_end[k] = s.last_end;
    largest[k] = s.largest;
  }

  auto fill = [&](Index inner, uint32_t from, uint32_t to) {
    Inner& in = inners_[inner];
    in.count = to - from;
    for (uint32_t k = from; k < to; ++k) {
      in.child[k - from] = child[k];
      in.last_end[k - from] = last_end[k];
      in.largest[k - from] = largest[k];
      // Children that move to another node must learn their new parent, or later updates would
      // climb the wrong path.
      parent_of(child[k], leaf) = inner;
    }
  };
  if (count <= kFanout) {
    fill(p, 0, count);
    update_above(p, false);
    return;
  }
  // p is full: its upper half moves to a new node to its right.
  const Index q = inners_.acquire();
  inners_[q].leaf_children = leaf;
  // With a fanout of 4 there are 5 children: p keeps 3 and the new node gets 2.
  const uint32_t keep = (count + 1) / 2;
  fill(p, 0, keep);
  fill(q, keep, count);
  // This recomputes the summaries of p and q one level up, so update_above is not called here.
  add_sibling(p, q, false);
}

// Frees the node and closes the gap in its parent. A parent left empty is removed the same way,
// and removing the root leaves an empty tree.
void FreeBlockTree::remove_child(Index node, bool leaf) {
  // Read first, because the node is released before its parent is edited.
  const Index p = parent_of(node, leaf);
  if (leaf) {
    leaves_.release(node);
  } else {
    inners_.release(node);
  }
  if (p == 0) {
    root_ = 0;
    height_ = 0;
    return;
  }
  Inner& in = inners_[p];
  const uint32_t k = child_slot(p, node);
  std::copy(in.child + k + 1, in.child + in.count, in.child + k);
  std::copy(in.last_end + k + 1, in.last_end + in.count, in.last_end + k);
  std::copy(in.largest + k + 1, in.largest + in.count, in.largest + k);
  --in.count;
  if (in.count == 0) {
    remove_child(p, false);
    return;
  }
  update_above(p, false);
}

void FreeBlockTree::prefetch(Index node, bool leaf) const {
  // A random address leads to a node that is likely out of cache: ask for
  // all its lines at once rather than one by one as the scan reaches them.
  const char* bytes =
      leaf ? reinterpret_cast<const char*>(&leaves_[node]) : reinterpret_cast<const char*>(&inners_[node]);
  const size_t size = leaf ? sizeof(Leaf) : sizeof(Inner);
  for (size_t line = 0; line < size; line += 64) __builtin_prefetch(bytes + line);
}

// Adds a range that must not overlap any present one; ranges that touch are not merged here. The
// returned handle names the range's place after any split.
FreeBlockTree::Handle FreeBlockTree::insert(Range range) {
  if (root_ == 0) {
    const Index leaf = leaves_.acquire();
    leaves_[leaf].ranges[0] = range;
    leaves_[leaf].count = 1;
    root_ = leaf;
    height_ = 0;
    return handle(leaf, 0);
  }

  // Down to the leaf of the first block past the new one (or the last leaf).
  Index node = root_;
  for (uint32_t level = height_; level > 0; --level) {
    const Inner& in = inners_[node];
    // Skips children that end at or before the new base. With last_end {100, 300}, a range at 100
    // goes to the second child.
    uint32_t k = 0;
    while (k + 1 < in.count && in.last_end[k] <= range.base) ++k;
    node = in.child[k];
  }
  const Index leaf = node;
  uint32_t pos = 0;
  while (pos < leaves_[leaf].count && leaves_[leaf].ranges[pos].base < range.base) ++pos;

  auto put = [&](Index into, uint32_t at) {
    Leaf& f = leaves_[into];
    // Copies from the back because the ranges shift right over themselves; the leaf must have a
    // free slot.
    std::copy_backward(f.ranges + at, f.ranges + f.count, f.ranges + f.count + 1);
    f.ranges[at] = range;
    ++f.count;
  };
  if (leaves_[leaf].count < kLeafSlots) {
    put(leaf, pos);
    update_above(leaf, true);
    return handle(leaf, pos);
  }

  // A full leaf: its upper half moves to a new leaf to its right.
  const Index right = leaves_.acquire();
  Leaf& l = leaves_[leaf];
  Leaf& r = leaves_[right];
  constexpr uint32_t kKeep = (kLeafSlots + 1) / 2;
  std::copy(l.ranges + kKeep, l.ranges + l.count, r.ranges);
  r.count = l.count - kKeep;
  l.count = kKeep;
  r.prev = leaf;
  r.next = l.next;
  if (l.next != 0) leaves_[l.next].prev = right;
  l.next = right;
  r.parent = l.parent;
  // If a leaf held 8 ranges, 4 would stay. Position 4 then goes at the end of the left leaf, and
  // position 6 becomes slot 2 of the right one.
  const Index into = pos <= kKeep ? leaf : right;
  const uint32_t at = pos <= kKeep ? pos : pos - kKeep;
  put(into, at);
  // Runs after put, so the summaries it computes include the new range.
  add_sibling(leaf, right, true);
  return handle(into, at);
}

// Later ranges in the leaf move down one slot, so their handles change while those of earlier
// ranges hold. An emptied leaf is unlinked from its neighbours before it is released, because
// leaves are not kept empty.
void FreeBlockTree::erase(Handle block) {
  const Index leaf = leaf_of(block);
  const uint32_t slot = slot_of(block);
  Leaf& f = leaves_[leaf];
  std::copy(f.ranges + slot + 1, f.ranges + f.count, f.ranges + slot);
  --f.count;
  if (f.count > 0) {
    update_above(leaf, true);
    return;
  }
  if (f.prev != 0) leaves_[f.prev].next = f.next;
  if (f.next != 0) leaves_[f.next].prev = f.prev;
  remove_child(leaf, true);
  // A root left with one child hands the tree to it.
  while (height_ > 0 && inners_[root_].count == 1) {
    // The child and its kind are read before the root is released. An emptied tree has height 0,
    // so the loop does not run for it.
    const Index only = inners_[root_].child[0];
    const bool leaf_child = inners_[root_].leaf_children;
    inners_.release(root_);
    root_ = only;
    parent_of(only, leaf_child) = 0;
    --height_;
  }
}

// Replaces a range in place without moving it, so the new range must still lie between its
// neighbours. Handles stay valid.
void FreeBlockTree::set(Handle block, Range range) {
  leaves_[leaf_of(block)].ranges[slot_of(block)] = range;
  update_above(leaf_of(block), true);
}

uint64_t FreeBlockTree::largest() const {
  if (root_ == 0) return 0;
  return (height_ == 0 ? leaf_summary(root_) : inner_summary(root_)).largest;
}

// Takes the leftmost child with a large enough range at each level, which leads to the lowest
// address that fits. With largest sizes {16, 64, 128}, a request for 40 goes to the second child.
// A size the root cannot meet fails there without visiting a leaf.
FreeBlockTree::Handle FreeBlockTree::first_fit(uint64_t size) const {
  if (root_ == 0) return kNone;
  Index node = root_;
  for (uint32_t level = height_; level > 0; --level) {
    const Inner& in = inners_[node];
    uint32_t k = 0;
    while (k < in.count && in.largest[k] < size) ++k;
    if (k == in.count) return kNone;
    node = in.child[k];
  }
  const Leaf& f = leaves_[node];
  uint32_t s = 0;
  while (s < f.count && f.ranges[s].size < size) ++s;
  return s == f.count ? kNone : handle(node, s);
}

// Ends rise with addresses, so the leftmost child that ends late enough holds the answer. With {0,
// 100} and {150, 50}, address 100 finds the first block and 101 the second.
FreeBlockTree::Handle FreeBlockTree::first_ending_at_or_after(uint64_t address) const {
  if (root_ == 0) return kNone;
  Index node = root_;
  for (uint32_t level = height_; level > 0; --level) {
    const Inner& in = inners_[node];
    uint32_t k = 0;
    while (k < in.count && in.last_end[k] < address) ++k;
    if (k == in.count) return kNone;
    node = in.child[k];
    prefetch(node, level == 1);
  }
  const Leaf& f = leaves_[node];
  uint32_t s = 0;
  while (s < f.count && f.ranges[s].base + f.ranges[s].size < address) ++s;
  return s == f.count ? kNone : handle(node, s);
}

FreeBlockTree::Handle FreeBlockTree::first() const {
  if (root_ == 0) return kNone;
  Index node = root_;
  for (uint32_t level = height_; level > 0; --level) node = inners_[node].child[0];
  return handle(node, 0);
}

// Adding 1 to a handle gives the next slot of the same leaf. After the last slot, the leaf link
// gives the next block without climbing the tree.
FreeBlockTree::Handle FreeBlockTree::successor(Handle block) const {
  const Leaf& f = leaves_[leaf_of(block)];
  if (slot_of(block) + 1 < f.count) return block + 1;
  return f.next == 0 ? kNone : handle(f.next, 0);
}

}  // namespace kivo::runtime::memory_management
