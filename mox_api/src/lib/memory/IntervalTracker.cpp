#include "mox_api/src/lib/memory/IntervalTracker"

#include <algorithm>

namespace kivo::mox_api {

void IntervalTracker::for_overlaps(std::function<void(unsigned long, const std::vector<unsigned long>&)> fn) {
  // Ends first at equal addresses, so that touching intervals never meet.
  std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.is_end && !b.is_end;
  });
  open_ids.clear();
  open_position.resize(id_count);
  for (const Element& e : elements) {
    if (e.is_end) {
      // The last open id takes the closing id's slot.
      const uint32_t slot = open_position[e.id];
      if (slot + 1 != open_ids.size()) {
        open_ids[slot] = open_ids.back();
        open_position[open_ids[slot]] = slot;
      }
      open_ids.pop_back();
      continue;
    }
    fn(e.id, open_ids);
    open_position[e.id] = static_cast<uint32_t>(open_ids.size());
    open_ids.push_back(e.id);
  }
}

}  // namespace kivo::mox_api
