/*
 * Finds the first record with the owner's ID by linear scan, else nullopt.
 */
#include "store/vm_store.h"

namespace compute::store {

std::optional<domain::ComputeVM> VMStore::Get(const std::string& ownerID) {
  for (domain::ComputeVM& vm : file_.LoadAll()) {
    if (vm.OwnerID == ownerID) return std::move(vm);
  }
  return std::nullopt;
}

}  // namespace compute::store
