// VELK4C payload checks, host tables and the device model.
#include "models/velk4c/velk4c_model.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cuda_check.h"

namespace orbelix::cuda {

namespace {

// Prefixes every refusal with "VELK4C CUDA " and throws std::invalid_argument; being [[noreturn]],
// callers need no return after it.
[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument("VELK4C CUDA " + message);
}

// Compares the vector's length with the expected count, after casting both to 64 bits, and names
// the key in the refusal.
template <typename T>
void check_size(const std::vector<T>& array, std::uint64_t expected, const char* key) {
    if (static_cast<std::uint64_t>(array.size()) != expected) {
        refuse(std::string(key) + " has unexpected size");
    }
}

// Offsets of `expected` entries starting at 0 and never decreasing.
void check_offsets(const std::vector<std::int64_t>& offsets, std::uint64_t expected, const char* key) {
    // The size check runs first, so the front and back reads below touch a vector of the expected
    // length.
    check_size(offsets, expected, key);
    // An empty vector is refused even when zero entries were expected, and the first offset must
    // be exactly 0.
    if (offsets.empty() || offsets.front() != 0 || offsets.back() < 0) {
        refuse(std::string(key) + " is invalid");
    }
    // Equal neighbours pass, so empty segments are allowed; for example, {0, 9, 9, 34} is
    // accepted.
    for (std::size_t k = 1; k < offsets.size(); ++k) {
        if (offsets[k] < offsets[k - 1]) {
            refuse(std::string(key) + " is not monotonic");
        }
    }
}

// Rounds up to the next multiple of 8: 13 gives 16, 16 stays 16, 0 stays 0.
std::uint64_t round_up8(std::uint64_t n) {
    return (n + 7u) / 8u * 8u;
}

// Builds the per-atom scratch layout as running byte offsets, each region sized as an entry count
// times 4 or 8. U sums (2l+1) times the rank of degree l; for ranks {2, 3} that is 3·2 + 5·3 = 21.
// G is the largest (2l+1)·C_l, and Q is the largest product of the three ranks of any degree
// triple.
Velk4cCudaLayout make_layout(const Velk4cPayload& p, std::int64_t K, std::int64_t F) {
    const std::int32_t L = p.lmax;
    std::uint64_t U = 0;
    std::uint64_t G = 0;
    for (std::int32_t l = 1; l <= L; ++l) {
        U += static_cast<std::uint64_t>(2 * l + 1) * static_cast<std::uint64_t>(p.bispectrum_ranks[l - 1]);
        G = std::max(G, static_cast<std::uint64_t>(2 * l + 1) * static_cast<std::uint64_t>(p.degree_channels[l]));
    }
    std::uint64_t Q = 0;
    // Stepping while t + 2 < size ignores any trailing partial triple. The rank lookup relies on
    // each degree lying in 1 .. lmax, which check_velk4c_payload enforces.
    for (std::size_t t = 0; t + 2 < p.degree_triples.size(); t += 3) {
        std::uint64_t q = 1;
        for (int k = 0; k < 3; ++k) {
            q *= static_cast<std::uint64_t>(p.bispectrum_ranks[p.degree_triples[t + k] - 1]);
        }
        Q = std::max(Q, q);
    }
    const auto k64 = static_cast<std::uint64_t>(K);
    const auto r2 = static_cast<std::uint64_t>(p.bispectrum_ranks[1]);
    Velk4cCudaLayout layout;
    layout.sums_offset = 0;
    layout.radial_basis_offset = 8 * k64 + 16;
    layout.radial_hidden_offset = layout.radial_basis_offset + 4u * static_cast<std::uint64_t>(p.n_radial);
    layout.radial_gated_offset = layout.radial_hidden_offset + 8u * static_cast<std::uint64_t>(p.radial_hidden);
    layout.channel_weights_offset = layout.radial_gated_offset + 4u * static_cast<std::uint64_t>(p.radial_hidden);
    layout.mode_weights_offset = layout.channel_weights_offset + 4u * static_cast<std::uint64_t>(p.channels);
    layout.harmonics_offset = layout.mode_weights_offset + 4u * static_cast<std::uint64_t>(p.radial_modes);
    // Adds 100 bytes for the 25 harmonic floats, then rounds to 8 so the 8-byte-per-channel edge
    // weights that follow start aligned.
    layout.edge_weights_offset = round_up8(layout.harmonics_offset + 100u);
    layout.coefficients_offset = layout.edge_weights_offset + 8u * static_cast<std::uint64_t>(p.channels);
    layout.aligned_offset = layout.coefficients_offset + 4u * k64;
    layout.probes_offset = layout.aligned_offset + 4u * k64;
    layout.features_offset = layout.probes_offset + 4u * U;
    layout.contraction_offset = layout.features_offset + 4u * static_cast<std::uint64_t>(F);
    // The contraction region is sized for the larger of G and Q, and is at least one entry so it
    // never has zero length.
    layout.matrices_offset = layout.contraction_offset + 4u * std::max<std::uint64_t>({1u, G, Q});
    // Thirty-six bytes (nine floats) per entry for the rank of degree 2, or for one entry if that
    // rank is below 1; the total is rounded up to 8.
    layout.bytes_per_atom = round_up8(layout.matrices_offset + 36u * std::max<std::uint64_t>(1u, r2));
    layout.stride = 0;
    return layout;
}

// Logistic function; the pair network uses it to build its SiLU gate.
float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

}  // namespace

// Output width: C degree-zero values, width·(width+1)/2 packed Gram entries per degree l ≥ 1, the
// probes, ranks[0]·ranks[1], 2, and C again. For example, channels {4, 3, 2}, ranks {3, 2} and 5
// probes give 4 + 6 + 3 + 5 + 6 + 2 + 4 = 30. Needs degree_channels non-empty and at least two
// ranks.
std::int64_t velk4c_feature_count(const std::vector<std::int32_t>& degree_channels,
                                  const std::vector<std::int32_t>& ranks, std::int64_t probe_total) {
    const std::int64_t C = degree_channels[0];
    std::int64_t count = C;
    for (std::size_t l = 1; l < degree_channels.size(); ++l) {
        const std::int64_t width = degree_channels[l];
        count += width * (width + 1) / 2;
    }
    return count + probe_total + static_cast<std::int64_t>(ranks[0]) * ranks[1] + 2 + C;
}

// Checks shapes and indices only, with no value checks, and returns the feature count F. Each
// check relies on the sizes confirmed before it.
std::int64_t check_velk4c_payload(const Velk4cPayload& p) {
    const std::int32_t NT = p.ntypes, C = p.channels, L = p.lmax;
    const std::int32_t R = p.n_radial, M = p.radial_modes, H = p.radial_hidden, P = p.pair_hidden;
    // Written as a negated conjunction so that a NaN rcut also fails. lmax is limited to 2 .. 4,
    // the range the harmonics cover.
    if (!(std::isfinite(p.rcut) && p.rcut > 0.0 && NT > 0 && C > 0 && L >= 2 && L <= 4 && R > 0 && M >= 0 && H > 0 &&
          P > 0)) {
        refuse("has an invalid structural configuration");
    }
    // Both lengths are checked before degree_channels[0] or any rank is read.
    check_size(p.degree_channels, static_cast<std::uint64_t>(L) + 1u, "degree_channels");
    check_size(p.bispectrum_ranks, static_cast<std::uint64_t>(L), "bispectrum_ranks");
    if (p.degree_channels[0] != C) {
        refuse("degree-zero width does not match channels");
    }
    for (const std::int32_t width : p.degree_channels) {
        if (width < 1) {
            refuse("degree widths must be positive");
        }
    }
    // Degree l mixes the first C_l of the C per-pair channel weights.
    for (std::size_t l = 1; l < p.degree_channels.size(); ++l) {
        if (p.degree_channels[l] > C) {
            refuse("degree widths must not exceed channels");
        }
    }
    for (const std::int32_t rank : p.bispectrum_ranks) {
        if (rank < 1) {
            refuse("probe ranks must be positive");
        }
    }
    const auto nt = static_cast<std::uint64_t>(NT), c = static_cast<std::uint64_t>(C);
    const auto r = static_cast<std::uint64_t>(R), m = static_cast<std::uint64_t>(M);
    const auto h = static_cast<std::uint64_t>(H), pp = static_cast<std::uint64_t>(P);
    // The embedding has ntypes + 1 rows of C; build_velk4c_tables reads only the first ntypes.
    check_size(p.type_embedding, (nt + 1) * c, "type_embedding");
    check_size(p.radial_freqs, r, "radial_freqs");
    check_size(p.radial_w0, r * 2 * h, "radial_w0");
    check_size(p.radial_w1, h * c, "radial_w1");
    check_size(p.radial_mode_w, h * m, "radial_mode_w");
    // pair_w0 is 2C x 2P row-major and pair_w1 is P x (M+2)C, matching the index arithmetic in
    // build_velk4c_tables.
    check_size(p.pair_w0, 2 * c * 2 * pp, "pair_w0");
    check_size(p.pair_w1, pp * (m + 2) * c, "pair_w1");

    const auto& ao = p.readout_alignment_offsets;
    const auto& po = p.readout_projection_offsets;
    // Three alignment offsets delimit two matrices, one for degree 1 and one for degree 2.
    check_offsets(ao, 3, "readout_alignment_offsets");
    check_offsets(po, static_cast<std::uint64_t>(L) + 1u, "readout_projection_offsets");
    check_size(p.readout_alignment, static_cast<std::uint64_t>(ao.back()), "readout_alignment");
    check_size(p.readout_projections, static_cast<std::uint64_t>(po.back()), "readout_projections");
    const std::int64_t c1 = p.degree_channels[1], c2 = p.degree_channels[2];
    // Each alignment matrix must be square in its degree's width; widths 3 and 2 need blocks of 9
    // and 4.
    if (c1 * c1 != ao[1] - ao[0] || c2 * c2 != ao[2] - ao[1]) {
        refuse("alignment matrix has unexpected shape");
    }
    // An empty projection is accepted only when width equals rank. Otherwise the block must hold
    // width·rank values, for example 6 for width 3 and rank 2.
    for (std::int32_t l = 1; l <= L; ++l) {
        const std::int64_t d = po[l] - po[l - 1];
        const std::int64_t width = p.degree_channels[l];
        const std::int64_t rank = p.bispectrum_ranks[l - 1];
        if (d == 0 && width != rank) {
            refuse("non-full-rank probe is missing");
        }
        if (d > 0 && d != width * rank) {
            refuse("projection matrix has unexpected shape");
        }
    }
    // Checked before T is derived, so T counts only whole triples.
    if (p.degree_triples.size() % 3 != 0) {
        refuse("degree triples are malformed");
    }
    const std::uint64_t T = p.degree_triples.size() / 3;
    check_offsets(p.coupling_offsets, T + 1, "coupling_offsets");
    check_offsets(p.probe_offsets, T + 1, "probe_offsets");
    check_size(p.bispectrum_coupling, static_cast<std::uint64_t>(p.coupling_offsets.back()), "bispectrum_coupling");
    check_size(p.probe_index, static_cast<std::uint64_t>(p.probe_offsets.back()), "probe_index");
    // Exactly one scale per probe index.
    check_size(p.probe_scale, static_cast<std::uint64_t>(p.probe_index.size()), "probe_scale");
    const std::int64_t F = velk4c_feature_count(p.degree_channels, p.bispectrum_ranks, p.probe_offsets.back());
    // F must be positive, and the mean and the deviation tables must each hold F values.
    if (!(F > 0 && static_cast<std::int64_t>(p.output_mean.size()) == F &&
          static_cast<std::int64_t>(p.output_stddev.size()) == F)) {
        refuse("output calibration has unexpected shape");
    }
    // The negated test also refuses NaN deviations.
    for (const float deviation : p.output_stddev) {
        if (!(std::isfinite(deviation) && deviation > 0.0f)) {
            refuse("output standard deviations must be positive");
        }
    }
    // An empty type list passes here; Velk4cPayload::check then takes the list from payload_types.
    if (!p.type_numbers.empty() && static_cast<std::uint64_t>(p.type_numbers.size()) != nt) {
        refuse("type_numbers must have ntypes entries");
    }
    for (std::uint64_t t = 0; t < T; ++t) {
        const std::int32_t* degrees = p.degree_triples.data() + 3 * t;
        for (int k = 0; k < 3; ++k) {
            if (degrees[k] < 1 || degrees[k] > L) {
                refuse("degree triple is outside lmax");
            }
        }
        const std::int64_t l1 = degrees[0], l2 = degrees[1], l3 = degrees[2];
        const std::int64_t block = p.coupling_offsets[t + 1] - p.coupling_offsets[t];
        // The (1, 1, 2) triple is exempt from the block-size check, so a coupling block of any
        // length is accepted for it.
        const bool analytic = l1 == 1 && l2 == 1 && l3 == 2;
        if (!analytic && block != (2 * l1 + 1) * (2 * l2 + 1) * (2 * l3 + 1)) {
            refuse("coupling tensor has unexpected shape");
        }
        // The probes of a triple index its rank product; with ranks {2, 3} and triple (1, 1, 2)
        // that is 2·2·3 = 12, so indices must lie in 0 .. 11.
        const std::int64_t contraction = static_cast<std::int64_t>(p.bispectrum_ranks[l1 - 1]) *
                                         p.bispectrum_ranks[l2 - 1] * p.bispectrum_ranks[l3 - 1];
        for (std::int64_t j = p.probe_offsets[t]; j < p.probe_offsets[t + 1]; ++j) {
            const std::int64_t index = p.probe_index[static_cast<std::size_t>(j)];
            if (index < 0 || index >= contraction) {
                refuse("probe index is outside its contraction");
            }
        }
    }
    return F;
}

namespace {

// The refusal of a table entry that the model reads and that is NaN,
// infinite, or beyond float32 (infinite after the cast).
std::string non_finite_error(const char* key) {
    // Builds the message only; the caller throws it.
    return std::string("VELK4C CUDA ") + key + " holds a value that is not finite in float32";
}

// Tests the half-open range [begin, end); the caller must keep end within the vector.
bool finite_range(const std::vector<float>& values, std::size_t begin, std::size_t end) {
    return std::all_of(values.begin() + static_cast<std::ptrdiff_t>(begin),
                       values.begin() + static_cast<std::ptrdiff_t>(end), [](float v) { return std::isfinite(v); });
}

// Every float table entry the model reads is finite; the first offender is
// refused with its key. Entries that nothing reads are not looked at: the
// last row of "type_embedding" (rows 0..ntypes-1 are the types), the
// coupling blocks of the triples (1, 1, 2), whose coupling the kernel forms
// itself, and "output_mean" when the model does not calibrate. Runs after
// the payload's shape checks, so every bound below holds.
void check_finite_tables(const Velk4cPayload& p) {
    // Tests the prefix [0, end) of a table and throws naming the key.
    const auto require = [](const std::vector<float>& values, const char* key, std::size_t end) {
        if (!finite_range(values, 0, end)) {
            throw std::invalid_argument(non_finite_error(key));
        }
    };
    // Only ntypes·C entries are tested, leaving out the final row.
    require(p.type_embedding, "type_embedding",
            static_cast<std::size_t>(p.ntypes) * static_cast<std::size_t>(p.channels));
    const std::pair<const char*, const std::vector<float>*> whole[] = {
        {"radial_freqs", &p.radial_freqs},
        {"radial_w0", &p.radial_w0},
        {"radial_w1", &p.radial_w1},
        {"radial_mode_w", &p.radial_mode_w},
        {"pair_w0", &p.pair_w0},
        {"pair_w1", &p.pair_w1},
        {"readout_alignment", &p.readout_alignment},
        {"readout_projections", &p.readout_projections},
    };
    for (const auto& [key, values] : whole) {
        require(*values, key, values->size());
    }
    // Uses the same whole-triple bound as the shape check, so coupling_offsets[t + 1] exists.
    for (std::size_t t = 0; 3 * t + 2 < p.degree_triples.size(); ++t) {
        const std::int32_t* degrees = p.degree_triples.data() + 3 * t;
        if (degrees[0] == 1 && degrees[1] == 1 && degrees[2] == 2) {
            continue;
        }
        if (!finite_range(p.bispectrum_coupling, static_cast<std::size_t>(p.coupling_offsets[t]),
                          static_cast<std::size_t>(p.coupling_offsets[t + 1]))) {
            throw std::invalid_argument(non_finite_error("bispectrum_coupling"));
        }
    }
    require(p.probe_scale, "probe_scale", p.probe_scale.size());
    // output_stddev was already checked for finiteness in the shape pass; the means matter only
    // when calibrating.
    if (p.calibrate) {
        require(p.output_mean, "output_mean", p.output_mean.size());
    }
}

// The payload's own type list, which the backend maps atoms through on
// every call: required, one-dimensional, non-empty, one entry per type.
void check_payload_types(const Velk4cTypeList& types, std::int32_t ntypes) {
    // present and valid are tested separately so that each failure gets its own message.
    if (!types.present) {
        throw std::invalid_argument("VELK4C CUDA model payload is missing type_numbers");
    }
    if (!types.valid) {
        throw std::invalid_argument("VELK4C CUDA model payload has invalid type_numbers");
    }
    if (types.numbers.size() != static_cast<std::size_t>(ntypes)) {
        refuse("type_numbers must have ntypes entries");
    }
}

}  // namespace

// Runs the shape checks first, because the type and finiteness checks index arrays whose sizes
// only those checks guarantee.
void Velk4cPayload::check(const Velk4cTypeList& payload_types, std::int64_t features) const {
    const std::int64_t width = check_velk4c_payload(*this);
    check_payload_types(payload_types, ntypes);
    // One type list for the model and for the per-call type map.
    if (!type_numbers.empty() && type_numbers != payload_types.numbers) {
        throw std::invalid_argument("VELK4C CUDA model payload type_numbers differ from the model's type_numbers");
    }
    (void)build_velk4c_type_map(type_numbers.empty() ? payload_types.numbers : type_numbers);
    // Every result has "feature_count" columns, all filled by the model.
    if (features != width) {
        throw std::invalid_argument("VELK4C CUDA model payload feature_count does not match the model output width");
    }
    check_finite_tables(*this);
}

// Maps atomic numbers 0 .. 118 to type indices, with -1 where no type exists; entry 0 always stays
// -1. For example, {8, 1} gives map[8] = 0 and map[1] = 1. An empty list yields all -1.
std::vector<std::int32_t> build_velk4c_type_map(const std::vector<std::int32_t>& type_numbers) {
    std::vector<std::int32_t> map(119, -1);
    for (std::size_t i = 0; i < type_numbers.size(); ++i) {
        const std::int32_t z = type_numbers[i];
        if (z < 1 || z > 118 || map[static_cast<std::size_t>(z)] >= 0) {
            refuse("type_numbers contains an invalid or duplicate atomic number");
        }
        map[static_cast<std::size_t>(z)] = static_cast<std::int32_t>(i);
    }
    return map;
}

Velk4cHostTables build_velk4c_tables(const Velk4cPayload& p) {
    Velk4cHostTables tables;
    tables.type_map = build_velk4c_type_map(p.type_numbers);

    const std::int32_t L = p.lmax;
    // Prefix sums of (2l+1)·C_l, with lmax + 2 entries; channels {4, 3, 2} give 0, 4, 13, 23.
    tables.coefficient_offsets.assign(1, 0);
    for (std::int32_t l = 0; l <= L; ++l) {
        tables.coefficient_offsets.push_back(tables.coefficient_offsets.back() +
                                             static_cast<std::int64_t>(2 * l + 1) * p.degree_channels[l]);
    }
    const float sqrt2 = 1.4142135f;
    // For each degree, packs the upper triangle of a width x width matrix as flat indices a·width
    // + b. Off-diagonal scales of sqrt(2) make the sum of squares of the packed values equal the
    // squared Frobenius norm of a symmetric matrix. Width 2 gives indices 0, 1, 3 with scales 1,
    // sqrt(2), 1.
    tables.gram_offsets.assign(1, 0);
    for (std::int32_t l = 1; l <= L; ++l) {
        const std::int32_t width = p.degree_channels[l];
        for (std::int32_t a = 0; a < width; ++a) {
            for (std::int32_t b = a; b < width; ++b) {
                tables.gram_indices.push_back(a * width + b);
                tables.gram_scales.push_back(a == b ? 1.0f : sqrt2);
            }
        }
        tables.gram_offsets.push_back(static_cast<std::int64_t>(tables.gram_indices.size()));
    }

    // Per ordered type pair p = ti (NT + 1) + tj: the gated pair network of
    // the two embeddings gives C scales, C shifts and C x M mode mixings.
    // Row and column NT stay zero.
    const std::size_t NT = static_cast<std::size_t>(p.ntypes), C = static_cast<std::size_t>(p.channels);
    const std::size_t M = static_cast<std::size_t>(p.radial_modes), P = static_cast<std::size_t>(p.pair_hidden);
    const std::size_t pairs = (NT + 1) * (NT + 1);
    const std::size_t width = (M + 2) * C;
    tables.pair_scales.assign(pairs * C, 0.0f);
    tables.pair_shifts.assign(pairs * C, 0.0f);
    tables.pair_mixing.assign(pairs * C * M, 0.0f);
    // The scratch vectors are allocated once and overwritten for every type pair.
    std::vector<float> x(2 * C), hidden(2 * P), gated(P), y(width);
    for (std::size_t ti = 0; ti < NT; ++ti) {
        for (std::size_t tj = 0; tj < NT; ++tj) {
            const float* emb_i = p.type_embedding.data() + ti * C;
            const float* emb_j = p.type_embedding.data() + tj * C;
            std::copy(emb_i, emb_i + C, x.begin());
            std::copy(emb_j, emb_j + C, x.begin() + static_cast<std::ptrdiff_t>(C));
            // The first layer maps the 2C concatenated embeddings to 2P hidden values,
            // accumulating in double before rounding to float.
            for (std::size_t k = 0; k < 2 * P; ++k) {
                double sum = 0.0;
                for (std::size_t i = 0; i < 2 * C; ++i) {
                    sum += static_cast<double>(x[i]) * static_cast<double>(p.pair_w0[i * 2 * P + k]);
                }
                hidden[k] = static_cast<float>(sum);
            }
            for (std::size_t k = 0; k < P; ++k) {
                // SiLU of the first P hidden values, multiplied by the matching values of the
                // second half.
                gated[k] = (sigmoid(hidden[k]) * hidden[k]) * hidden[P + k];
            }
            for (std::size_t n = 0; n < width; ++n) {
                double sum = 0.0;
                for (std::size_t k = 0; k < P; ++k) {
                    sum += static_cast<double>(gated[k]) * static_cast<double>(p.pair_w1[k * width + n]);
                }
                // The output layer is scaled by 0.1 before the tanh below.
                y[n] = static_cast<float>(sum) * 0.1f;
            }
            const std::size_t pair = ti * (NT + 1) + tj;
            for (std::size_t ch = 0; ch < C; ++ch) {
                // The scale tanh(y) + 1 lies in (0, 2). The shift is the sum of the two embeddings
                // plus a tanh term. Each mixing value lies in (-1, 1).
                tables.pair_scales[pair * C + ch] = std::tanh(y[ch]) + 1.0f;
                tables.pair_shifts[pair * C + ch] = (emb_i[ch] + emb_j[ch]) + std::tanh(y[C + ch]);
                for (std::size_t m = 0; m < M; ++m) {
                    tables.pair_mixing[(pair * C + ch) * M + m] = std::tanh(y[2 * C + ch * M + m]);
                }
            }
        }
    }

    // K, the total number of coefficients per atom, sizes the sums, coefficients and aligned
    // regions of the layout.
    const std::int64_t K = tables.coefficient_offsets.back();
    // F is taken from the size of output_mean, which the shape check tied to the computed width.
    tables.layout = make_layout(p, K, static_cast<std::int64_t>(p.output_mean.size()));
    return tables;
}

namespace {

// A host array of the model and the device buffer that receives it.
template <typename T>
struct ArrayCopy {
    // Holds references, so an ArrayCopy must not outlive its buffer or host vector; the upload
    // below consumes them within one call.
    DeviceBuffer<T>& buffer;
    const std::vector<T>& host;
    const char* phrase;  // the allocation's and the copy's failure
};

template <typename T>
ArrayCopy<T> array_copy(DeviceBuffer<T>& buffer, const std::vector<T>& host, const char* phrase) {
    return ArrayCopy<T>{buffer, host, phrase};
}

// Queues the copies on `stream` in the order given; an empty array gets no
// buffer.
template <typename... T>
void upload_arrays(cudaStream_t stream, const ArrayCopy<T>&... arrays) {
    // The fold expression uploads in argument order. An exception from one upload skips the rest
    // and reaches the constructor's catch.
    const auto upload = [stream](const auto& array) {
        if (!array.host.empty()) {
            // The same phrase serves as both grow-failure messages and as the copy-failure
            // message.
            array.buffer.upload(array.host.data(), array.host.size(), stream, GrowPhrases{array.phrase, array.phrase},
                                array.phrase);
        }
    };
    (upload(arrays), ...);
}

}  // namespace

// Copies the scalar shape fields, then builds the host tables before the body queues the device
// uploads.
Velk4cModel::Velk4cModel(ExecutionContext& context, const Velk4cPayload& p)
    : ntypes(p.ntypes),
      channels(p.channels),
      lmax(p.lmax),
      n_radial(p.n_radial),
      radial_modes(p.radial_modes),
      radial_hidden(p.radial_hidden),
      pair_hidden(p.pair_hidden),
      device(context.device),
      rcut(p.rcut),
      calibrate(p.calibrate),
      feature_count(static_cast<std::int64_t>(p.output_mean.size())),
      triple_count(static_cast<std::int64_t>(p.degree_triples.size() / 3)),
      degree_channels(p.degree_channels),
      bispectrum_ranks(p.bispectrum_ranks),
      type_numbers(p.type_numbers),
      tables(build_velk4c_tables(p)) {
    // Equal to the K used for the layout.
    coefficient_count = tables.coefficient_offsets.back();
    const cudaStream_t stream = context.stream;
    try {
        // The device is selected before any buffer is allocated, so the buffers land on the
        // context's device.
        select_device(context.device, "could not select the CUDA device for VELK4C");
        upload_arrays(stream,  //
                      array_copy(type_embedding, p.type_embedding, "could not upload VELK4C type embedding"),
                      array_copy(degree_channels_device, p.degree_channels, "could not upload VELK4C degree channels"),
                      array_copy(bispectrum_ranks_device, p.bispectrum_ranks,
                                 "could not upload VELK4C bispectrum ranks"),
                      array_copy(radial_freqs, p.radial_freqs, "could not upload VELK4C radial frequencies"),
                      array_copy(radial_w0, p.radial_w0, "could not upload VELK4C radial first layer"),
                      array_copy(radial_w1, p.radial_w1, "could not upload VELK4C radial output layer"),
                      array_copy(radial_mode_w, p.radial_mode_w, "could not upload VELK4C radial mode layer"),
                      array_copy(pair_scales, tables.pair_scales, "could not upload VELK4C pair scales"),
                      array_copy(pair_shifts, tables.pair_shifts, "could not upload VELK4C pair shifts"),
                      array_copy(pair_mixing, tables.pair_mixing, "could not upload VELK4C pair mixing"),
                      array_copy(alignment, p.readout_alignment, "could not upload VELK4C alignment"),
                      array_copy(alignment_offsets, p.readout_alignment_offsets,
                                 "could not upload VELK4C alignment offsets"),
                      array_copy(projections, p.readout_projections, "could not upload VELK4C projections"),
                      array_copy(projection_offsets, p.readout_projection_offsets,
                                 "could not upload VELK4C projection offsets"),
                      array_copy(coupling, p.bispectrum_coupling, "could not upload VELK4C coupling"),
                      array_copy(coupling_offsets, p.coupling_offsets, "could not upload VELK4C coupling offsets"),
                      array_copy(degree_triples, p.degree_triples, "could not upload VELK4C degree triples"),
                      array_copy(probe_offsets, p.probe_offsets, "could not upload VELK4C probe offsets"),
                      array_copy(probe_indices, p.probe_index, "could not upload VELK4C probe indices"),
                      array_copy(probe_scales, p.probe_scale, "could not upload VELK4C probe scales"),
                      array_copy(output_mean, p.output_mean, "could not upload VELK4C output means"),
                      array_copy(output_stddev, p.output_stddev, "could not upload VELK4C output standard deviations"));
        // The payload's arrays are the caller's to free once we return.
        check_cuda(cudaStreamSynchronize(stream), "could not upload VELK4C model");
    } catch (...) {
        // No queued copy may write into an array freed by the unwinding.
        (void)cudaStreamSynchronize(stream);
        // Clears the CUDA error left by the failure before rethrowing the original exception.
        clear_cuda_error();
        throw;
    }
}

// Numbers outside 1 .. 118 return -1 without reading the map, and numbers with no type also give
// -1 from the map.
std::int32_t Velk4cModel::type_index(std::int32_t atomic_number) const {
    if (atomic_number <= 0 || atomic_number > 118) {
        return -1;
    }
    return tables.type_map[static_cast<std::size_t>(atomic_number)];
}

}  // namespace orbelix::cuda
