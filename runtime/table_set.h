// A family's per-call device tables declared once, as a set: each entry
// names a host vector of the family's host record, the pointer of its device
// record (a plain struct of read-only views of device memory, which travels
// inside the kernel's arguments) that receives the copy, and the phrase of
// the allocation and the copy:
//
//   struct AceTables { ReadOnly<std::int32_t> base_species; ... };
//   constexpr auto kAceTables = table_set(
//       table(&AceParams::base_species, &AceTables::base_species, "could not upload ACE base species"),
//       ...);
//   AceTables tables = upload_set(device_tables, params, kAceTables);
//
// upload_set makes the uploads in the order of the set, each table its own
// allocation (none for an empty vector, whose device pointer stays null).
// The kernels only read the tables, so the device record holds them as
// ReadOnly views (runtime/read_only.h): every read of a table is a read-only
// cache load on a GPU.
#pragma once

#include <cstddef>
#include <tuple>
#include <vector>

#include "runtime/device_buffer.h"
#include "runtime/read_only.h"

namespace orbelix::cuda {

template <typename Host, typename Device, typename T>
struct TableEntry {
    const std::vector<T> Host::*host;
    ReadOnly<T> Device::*device;
    const char* phrase;
};

template <typename Host, typename Device, typename T>
constexpr TableEntry<Host, Device, T> table(const std::vector<T> Host::*host, ReadOnly<T> Device::*device,
                                            const char* phrase) {
    return TableEntry<Host, Device, T>{host, device, phrase};
}

template <typename Host, typename Device, typename... T>
struct TableSet {
    std::tuple<TableEntry<Host, Device, T>...> entries;
};

template <typename Host, typename Device, typename... T>
constexpr TableSet<Host, Device, T...> table_set(TableEntry<Host, Device, T>... entries) {
    return TableSet<Host, Device, T...>{std::tuple<TableEntry<Host, Device, T>...>(entries...)};
}

// The device record of `host`'s tables, each copied by upload(vector,
// phrase), which returns its device pointer; in the order of the set.
template <typename Host, typename Device, typename... T, typename Upload>
Device upload_set_with(const Host& host, const TableSet<Host, Device, T...>& set, Upload&& upload) {
    Device device{};
    std::apply(
        [&](const auto&... entry) {
            ((device.*(entry.device) = read_only(upload(host.*(entry.host), entry.phrase))), ...);
        },
        set.entries);
    return device;
}

// The same, each table a per-call allocation of `tables`.
template <typename Host, typename Device, typename... T>
Device upload_set(DeviceTables& tables, const Host& host, const TableSet<Host, Device, T...>& set) {
    return upload_set_with(host, set, [&tables](const auto& vector, const char* phrase) {
        return tables.upload(vector, phrase);
    });
}

}  // namespace orbelix::cuda
