// The shape of each record: its fields in order, their keys on the JSON wire
// and in the state files, and when the JSON form leaves them out. The JSON and
// YAML codecs walk these tables and nothing else, so a field cannot be known
// to one codec and missing from another.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "domain/records.h"

namespace compute::domain {

// When the JSON form leaves a field out. The state files write every field
// (an absent optional as null).
enum class Omit {
  kNever,
  kIfAbsent,  // an optional without a value
  kIfEmpty,   // an empty text
};

template <typename R, typename M>
struct Field {
  std::string_view json = {};  // the wire key; decoding ignores its letter case
  std::string_view yaml = {};  // the state-file key, matched exactly
  M R::*member = nullptr;
  Omit omit = Omit::kNever;

  using Record = R;
  using Member = M;
};

template <typename R, typename M>
constexpr Field<R, M> F(std::string_view json, std::string_view yaml, M R::*member,
                        Omit omit = Omit::kNever) {
  return {json, yaml, member, omit};
}

// Shape<R>::kFields: a tuple of Field<R, ...>, one per member of R, in the
// order both forms write them.
template <typename R>
struct Shape;

template <>
struct Shape<VMSpec> {
  static constexpr std::tuple kFields = {
      F("name", "name", &VMSpec::Name),
      F("memoryMb", "memorymb", &VMSpec::MemoryMb),
      F("cpuCores", "cpucores", &VMSpec::CPUCores),
      F("login", "login", &VMSpec::Login),
      F("password", "password", &VMSpec::Password),
  };
};

template <>
struct Shape<ComputeVMStatus> {
  static constexpr std::tuple kFields = {
      F("id", "id", &ComputeVMStatus::ID),
      F("memoryMb", "memorymb", &ComputeVMStatus::MemoryMb, Omit::kIfAbsent),
      F("cpuCores", "cpucores", &ComputeVMStatus::CPUCores, Omit::kIfAbsent),
      F("port", "port", &ComputeVMStatus::Port, Omit::kIfAbsent),
      F("createdAt", "createdat", &ComputeVMStatus::CreatedAt, Omit::kIfEmpty),
      F("updatedAt", "updatedat", &ComputeVMStatus::UpdatedAt, Omit::kIfEmpty),
      F("phase", "phase", &ComputeVMStatus::Phase),
  };
};

template <>
struct Shape<ComputeVM> {
  static constexpr std::tuple kFields = {
      F("spec", "spec", &ComputeVM::Spec),
      F("status", "status", &ComputeVM::Status),
      F("ownerId", "ownerid", &ComputeVM::OwnerID),
  };
};

template <>
struct Shape<ComputeAttachmentSpec> {
  static constexpr std::tuple kFields = {
      F("vmId", "vmid", &ComputeAttachmentSpec::VMID),
      F("diskId", "diskid", &ComputeAttachmentSpec::DiskID),
      F("deviceName", "devicename", &ComputeAttachmentSpec::DeviceName, Omit::kIfAbsent),
      F("deletedAt", "deletedat", &ComputeAttachmentSpec::DeletedAt, Omit::kIfAbsent),
      F("devicePath", "devicepath", &ComputeAttachmentSpec::DevicePath, Omit::kIfAbsent),
  };
};

template <>
struct Shape<ComputeAttachmentStatus> {
  static constexpr std::tuple kFields = {
      F("id", "id", &ComputeAttachmentStatus::ID),
      F("createdAt", "createdat", &ComputeAttachmentStatus::CreatedAt, Omit::kIfEmpty),
      F("updatedAt", "updatedat", &ComputeAttachmentStatus::UpdatedAt, Omit::kIfEmpty),
      F("phase", "phase", &ComputeAttachmentStatus::Phase),
  };
};

template <>
struct Shape<ComputeAttachment> {
  static constexpr std::tuple kFields = {
      F("spec", "spec", &ComputeAttachment::Spec),
      F("status", "status", &ComputeAttachment::Status),
      F("ownerId", "ownerid", &ComputeAttachment::OwnerID),
  };
};

// A type with a table: a record, or a part of one that nests as an object.
template <typename T>
concept Shaped = requires {
  Shape<T>::kFields;
};

// Calls fn(field) for each field of R's table, in order.
template <Shaped R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, Shape<R>::kFields);
}

namespace shape_detail {

// Converts to anything: counts how many initialisers an aggregate takes.
struct AnyValue {
  template <typename T>
  operator T() const;  // NOLINT(google-explicit-constructor): only ever unevaluated
};

template <typename T, size_t... I>
constexpr bool takes(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyValue{})...}; };
}

template <typename T, size_t N = 0>
constexpr size_t memberCount() {
  if constexpr (takes<T>(std::make_index_sequence<N + 1>{})) {
    return memberCount<T, N + 1>();
  } else {
    return N;
  }
}

// Whether the table names every member of R: a member added to a record
// without a line in its table stops the build here.
template <Shaped R>
constexpr bool complete() {
  return memberCount<R>() == std::tuple_size_v<decltype(Shape<R>::kFields)>;
}

static_assert(complete<VMSpec>() && complete<ComputeVMStatus>() && complete<ComputeVM>() &&
                  complete<ComputeAttachmentSpec>() && complete<ComputeAttachmentStatus>() &&
                  complete<ComputeAttachment>(),
              "every member of a record needs its line in the record's Shape");

}  // namespace shape_detail

}  // namespace compute::domain
