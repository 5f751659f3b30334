// The NEP model file: the parsed record, the reader with its process-wide
// cache of weak references, and the token and count helpers of the reader.
// Plain host code: no device, no Python.
//
// Format (records are the lines left after dropping '#' comments and lines
// without tokens; tokens are separated by C whitespace):
//
//   nepV[_zbl] T sym_0 .. sym_{T-1}              V = 3, 4 or 5
//   [zbl ...]                                    optional, skipped
//   cutoff rc_r rc_a X Y                         one pair for every type, or
//   cutoff rc_r0 rc_a0 .. rc_r{T-1} rc_a{T-1} X Y
//   n_max nR nA
//   basis_size kR kA
//   l_max L f0 f1 [f2 .. f5]                     six angular-invariant flags
//   ANN H1 H2
//   parameters: W network values, the radial and angular coefficient blocks
//   and dim q scalers, in any number of records
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbelix {

// One parsed model file; immutable once the reader returns it.
struct NepModel {
    std::string path;
    std::int32_t version = 0;
    std::int32_t n_types = 0;
    std::int32_t n_max_radial = 0;
    std::int32_t n_max_angular = 0;
    std::int32_t basis_size_radial = 0;
    std::int32_t basis_size_angular = 0;
    std::int32_t l_max = 0;
    std::int32_t num_L = 0;  // l_max + enabled flags
    std::array<bool, 6> flags{};
    std::int32_t dim = 0;  // (n_max_radial + 1) + num_L (n_max_angular + 1)
    double rc_radial_max = 0.0;
    double rc_angular_max = 0.0;
    std::vector<std::int32_t> atomic_numbers;  // per type, header order (a repeated symbol stays repeated)
    std::vector<double> type_radial_cutoffs;
    std::vector<double> type_angular_cutoffs;
    std::vector<double> file_radial_coefficients;   // file order: (n (kR + 1) + k) T^2 + p
    std::vector<double> file_angular_coefficients;  // file order: (n (kA + 1) + k) T^2 + p
    // Per type pair p = centre type * T + neighbor type: entry (p, n, k) at
    // (p (n_max + 1) + n) (basis_size + 1) + k.
    std::vector<double> radial_coefficients;
    std::vector<double> angular_coefficients;
    std::vector<double> radial_cutoffs;   // per pair: (rc_i + rc_j) / 2
    std::vector<double> angular_cutoffs;  // per pair
    std::vector<double> q_scalers;        // dim column scales
    std::unordered_map<std::int32_t, std::int32_t> type_of_z;  // first type listing an atomic number
};

// The 94 symbols "H" .. "Pu" a model may name; atomic number = index + 1.
extern const char* const nep_element_symbols[94];

// Bound of a model file: a larger file is refused with std::invalid_argument
// "NEP model file is too large" (real models are a few megabytes). Lines may
// be as long as the file; reading one takes no memory beyond the file's.
constexpr std::uint64_t kNepModelMaxBytes = std::uint64_t{256} << 20;

// The model of `path` through the process-wide cache, keyed by `digest` when
// it is not empty and by `path` otherwise. A live cached model is returned
// without opening anything; otherwise the file is read, parsed and cached
// (a weak reference: the entry expires with the last holder). The cache
// mutex is held for the lookup, the read and the insertion; a failure leaves
// the cache unchanged. A forked child whose cache another thread was
// loading into at the fork (a thread the child does not have) starts from an
// empty cache instead of waiting for that load.
//
// Errors: std::runtime_error "could not open NEP model: <path>" when the path
// is not a regular file that can be opened, "could not read NEP model:
// <path>" on a read error; std::overflow_error "NEP <count> is too large";
// std::invalid_argument for every other fault of the file.
std::shared_ptr<const NepModel> load_nep_model(const std::string& path, const std::string& digest);

// Parses the bytes of a model file (no cache, no file); `path` is recorded.
// Same errors as load_nep_model apart from opening and reading.
std::shared_ptr<NepModel> parse_nep_model(std::string_view text, const std::string& path);

// The whole token as a base-10 int32 with an optional sign; otherwise
// std::invalid_argument "invalid <what>: <token>".
std::int32_t parse_int_token(std::string_view token, std::string_view what);
// The whole token as a finite C floating-point number (C locale; hexadecimal
// forms included); trailing characters, overflow, underflow and non-finite
// values give std::invalid_argument "invalid <what>: <token>".
double parse_double_token(std::string_view token, std::string_view what);
// a * b in 64 bits; std::overflow_error "NEP <what> is too large" when it
// does not fit.
std::uint64_t checked_count_product(std::uint64_t a, std::uint64_t b, std::string_view what);

}  // namespace orbelix
