#include "runtime/src/lib/memory_management/FreeBlockTree"

namespace kivo::runtime::memory_management {

FreeBlockTree::FreeBlockTree() : nodes_(1) {}

uint32_t FreeBlockTree::next_priority() {
  // xorshift64: the shape only has to be unrelated to the addresses.
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  return static_cast<uint32_t>(random_state_ >> 32);
}

uint64_t* FreeBlockTree::slot_above(Handle node) {
  Node& p = nodes_[nodes_[node].parent];
  return p.left == node ? &p.left_largest : &p.right_largest;
}

bool FreeBlockTree::pull(Handle node) {
  if (nodes_[node].parent == kNone) return false;  // the root's largest is computed when asked
  uint64_t* slot = slot_above(node);
  const uint64_t largest = subtree_largest(nodes_[node]);
  if (largest == *slot) return false;
  *slot = largest;
  return true;
}

void FreeBlockTree::pull_up(Handle node) {
  while (node != kNone && pull(node)) node = nodes_[node].parent;
}

void FreeBlockTree::rotate_up(Handle x) {
  Node& xn = nodes_[x];
  const Handle p = xn.parent;
  Node& pn = nodes_[p];
  const Handle g = pn.parent;
  if (pn.left == x) {
    pn.left = xn.right;
    pn.left_largest = xn.right_largest;
    if (pn.left != kNone) nodes_[pn.left].parent = p;
    xn.right = p;
    xn.right_largest = subtree_largest(pn);
  } else {
    pn.right = xn.left;
    pn.right_largest = xn.left_largest;
    if (pn.right != kNone) nodes_[pn.right].parent = p;
    xn.left = p;
    xn.left_largest = subtree_largest(pn);
  }
  pn.parent = x;
  xn.parent = g;
  // The pair now covers the same blocks as before, so the largest size the
  // grandparent holds for it stays; only the child's index changes.
  if (g == kNone) {
    root_ = x;
  } else if (nodes_[g].left == p) {
    nodes_[g].left = x;
  } else {
    nodes_[g].right = x;
  }
}

FreeBlockTree::Handle FreeBlockTree::insert(Range range) {
  Handle x;
  if (unused_.empty()) {
    x = static_cast<Handle>(nodes_.size());
    nodes_.emplace_back();
  } else {
    x = unused_.back();
    unused_.pop_back();
  }

  // Down to a free leaf slot, making room for the new size on the way.
  Handle parent = kNone;
  Handle* link = &root_;
  while (*link != kNone) {
    parent = *link;
    Node& p = nodes_[parent];
    if (range.base < p.range.base) {
      p.left_largest = std::max(p.left_largest, range.size);
      link = &p.left;
    } else {
      p.right_largest = std::max(p.right_largest, range.size);
      link = &p.right;
    }
  }
  *link = x;
  nodes_[x] = Node{range, 0, 0, kNone, kNone, parent, next_priority()};
  while (nodes_[x].parent != kNone && nodes_[nodes_[x].parent].priority < nodes_[x].priority) rotate_up(x);
  return x;
}

void FreeBlockTree::erase(Handle x) {
  // Down to a leaf, lifting the child that must stay above the other.
  for (;;) {
    const Node& n = nodes_[x];
    if (n.left == kNone && n.right == kNone) break;
    Handle child;
    if (n.left == kNone) {
      child = n.right;
    } else if (n.right == kNone) {
      child = n.left;
    } else {
      child = nodes_[n.left].priority > nodes_[n.right].priority ? n.left : n.right;
    }
    rotate_up(child);
  }
  const Handle parent = nodes_[x].parent;
  if (parent == kNone) {
    root_ = kNone;
  } else {
    Node& p = nodes_[parent];
    if (p.left == x) {
      p.left = kNone;
      p.left_largest = 0;
    } else {
      p.right = kNone;
      p.right_largest = 0;
    }
  }
  nodes_[x] = Node{};
  unused_.push_back(x);
  pull_up(parent);
}

void FreeBlockTree::set(Handle x, Range range) {
  nodes_[x].range = range;
  pull_up(x);
}

FreeBlockTree::Handle FreeBlockTree::first_fit(uint64_t size) const {
  if (largest() < size) return kNone;
  // The subtree at t holds a fit: take the leftmost one.
  for (Handle t = root_; t != kNone;) {
    const Node& n = nodes_[t];
    if (n.left_largest >= size) {
      t = n.left;
    } else if (n.range.size >= size) {
      return t;
    } else {
      t = n.right;
    }
  }
  return kNone;  // only if the subtree sizes were wrong
}

FreeBlockTree::Handle FreeBlockTree::first_ending_at_or_after(uint64_t address) const {
  Handle found = kNone;
  for (Handle t = root_; t != kNone;) {
    const Node& n = nodes_[t];
    if (n.range.base + n.range.size >= address) {
      found = t;
      t = n.left;
    } else {
      t = n.right;
    }
  }
  return found;
}

FreeBlockTree::Handle FreeBlockTree::first() const {
  Handle t = root_;
  if (t == kNone) return kNone;
  while (nodes_[t].left != kNone) t = nodes_[t].left;
  return t;
}

FreeBlockTree::Handle FreeBlockTree::successor(Handle x) const {
  if (nodes_[x].right != kNone) {
    Handle t = nodes_[x].right;
    while (nodes_[t].left != kNone) t = nodes_[t].left;
    return t;
  }
  Handle child = x;
  Handle up = nodes_[x].parent;
  while (up != kNone && nodes_[up].right == child) {
    child = up;
    up = nodes_[up].parent;
  }
  return up;
}

}  // namespace kivo::runtime::memory_management
