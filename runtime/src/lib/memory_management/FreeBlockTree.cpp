#include "runtime/src/lib/memory_management/FreeBlockTree"

#include <algorithm>

namespace kivo::runtime::memory_management {

FreeBlockTree::FreeBlockTree() : nodes_(1), links_(1) {}

uint32_t FreeBlockTree::next_priority() {
  // xorshift64: the shape only has to be unrelated to the addresses.
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  return static_cast<uint32_t>(random_state_ >> 32);
}

bool FreeBlockTree::pull(Handle node) {
  Node& n = nodes_[node];
  const uint64_t largest = std::max({n.size, nodes_[n.left].largest, nodes_[n.right].largest});
  if (largest == n.largest) return false;
  n.largest = largest;
  return true;
}

void FreeBlockTree::pull_up(Handle node) {
  while (node != kNone && pull(node)) node = links_[node].parent;
}

void FreeBlockTree::rotate_up(Handle x) {
  const Handle p = links_[x].parent;
  const Handle g = links_[p].parent;
  if (nodes_[p].left == x) {
    const Handle moved = nodes_[x].right;
    nodes_[p].left = moved;
    if (moved != kNone) links_[moved].parent = p;
    nodes_[x].right = p;
  } else {
    const Handle moved = nodes_[x].left;
    nodes_[p].right = moved;
    if (moved != kNone) links_[moved].parent = p;
    nodes_[x].left = p;
  }
  links_[p].parent = x;
  links_[x].parent = g;
  if (g == kNone) {
    root_ = x;
  } else if (nodes_[g].left == p) {
    nodes_[g].left = x;
  } else {
    nodes_[g].right = x;
  }
  // The pair now covers the same blocks as before, so nothing above changes.
  pull(p);
  pull(x);
}

FreeBlockTree::Handle FreeBlockTree::insert(MemoryBlock* block) {
  Handle x;
  if (unused_.empty()) {
    x = static_cast<Handle>(nodes_.size());
    nodes_.emplace_back();
    links_.emplace_back();
  } else {
    x = unused_.back();
    unused_.pop_back();
  }
  nodes_[x] = Node{block->base, block->size, block->size, kNone, kNone};

  // Down to a free leaf slot, making room for the new size on the way.
  Handle parent = kNone;
  Handle* link = &root_;
  while (*link != kNone) {
    parent = *link;
    Node& p = nodes_[parent];
    p.largest = std::max(p.largest, block->size);
    link = block->base < p.base ? &p.left : &p.right;
  }
  *link = x;
  links_[x] = Link{block, parent, next_priority()};
  while (links_[x].parent != kNone && links_[links_[x].parent].priority < links_[x].priority) rotate_up(x);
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
      child = links_[n.left].priority > links_[n.right].priority ? n.left : n.right;
    }
    rotate_up(child);
  }
  const Handle parent = links_[x].parent;
  if (parent == kNone) {
    root_ = kNone;
  } else if (nodes_[parent].left == x) {
    nodes_[parent].left = kNone;
  } else {
    nodes_[parent].right = kNone;
  }
  nodes_[x] = Node{};
  links_[x] = Link{};
  unused_.push_back(x);
  pull_up(parent);
}

void FreeBlockTree::changed(Handle x) {
  Node& n = nodes_[x];
  n.base = links_[x].block->base;
  n.size = links_[x].block->size;
  pull_up(x);
}

FreeBlockTree::Handle FreeBlockTree::first_fit(uint64_t size) const {
  Handle t = root_;
  if (nodes_[t].largest < size) return kNone;
  // The subtree at t holds a fit: take the leftmost one.
  while (t != kNone) {
    const Node& n = nodes_[t];
    if (nodes_[n.left].largest >= size) {
      t = n.left;
    } else if (n.size >= size) {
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
    if (n.base + n.size >= address) {
      found = t;
      t = n.left;
    } else {
      t = n.right;
    }
  }
  return found;
}

FreeBlockTree::Handle FreeBlockTree::successor(Handle x) const {
  if (nodes_[x].right != kNone) {
    Handle t = nodes_[x].right;
    while (nodes_[t].left != kNone) t = nodes_[t].left;
    return t;
  }
  Handle child = x;
  Handle up = links_[x].parent;
  while (up != kNone && nodes_[up].right == child) {
    child = up;
    up = links_[up].parent;
  }
  return up;
}

}  // namespace kivo::runtime::memory_management
