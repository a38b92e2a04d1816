// Counting and deleting the records a metadata filter selects.
//
// The selection is the same as a filtered search's: the metadata index
// answers the filters it can answer exactly, every other filter is matched
// record by record. A record without metadata is never selected.

#include <string>
#include <vector>

#include "store/search_plan.h"
#include "store/vector_store.h"

namespace kelvara::store {

namespace {

// Calls f(slot, record) for each live record that `filter` selects (a
// record without metadata is judged as the empty object), ascending by slot.
template <typename F>
void for_each_selected(const RecordStore& records, const metadata::MetadataIndex& index, const MetadataFilter& filter,
                       F&& f) {
  if (const std::optional<Bitmap> bitmap = evaluate_live_bitmap(records, index, filter)) {
    for (std::uint32_t slot : *bitmap) {
      const Record* record = records.get_by_slot(slot);
      if (record != nullptr) f(slot, *record);
    }
    return;
  }
  records.for_each_live([&](std::uint32_t slot, const Record& record) {
    if (filter.matches(record.metadata ? *record.metadata : DEFAULT_METADATA.get())) f(slot, record);
  });
}

}  // namespace

std::size_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  std::size_t n = 0;
  for_each_selected(records, metadata_index, filter, [&n](std::uint32_t, const Record&) { ++n; });
  return n;
}

StoreResult<std::size_t> VectorStore::delete_by_filter(const MetadataFilter& filter) {
  std::vector<std::string> ids;
  for_each_selected(records, metadata_index, filter,
                    [&ids](std::uint32_t, const Record& record) { ids.push_back(record.id); });
  if (ids.empty()) return std::size_t{0};
  return delete_batch(ids);
}

}  // namespace kelvara::store
