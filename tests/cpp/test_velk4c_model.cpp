// The VELK4C model's pieces that no Python call reaches: the checks of
// compute_velk4c (the backend maps types itself and never passes a bad
// vector), the host tables and scratch layout of a small payload, and a
// kernel run on a hand-made graph.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "models/velk4c/velk4c_model.h"
#include "tests/cpp/support.h"

using namespace orbelix::cuda;
using test_support::message_of;

namespace {

// L = 2, C = 4, widths [4, 3, 2], ranks [2, 2], two types, no triples, no
// modes; weights are small deterministic numbers.
Velk4cPayload small_payload() {
    // The sizes below are ones the payload checks accept, since PayloadChecksInOrder runs check on
    // this payload without an error; a size change here must keep every derived offset in the
    // table test consistent.
    Velk4cPayload p;
    p.rcut = 3.0;
    p.ntypes = 2;
    p.channels = 4;
    p.lmax = 2;
    p.n_radial = 3;
    p.radial_modes = 0;
    p.radial_hidden = 2;
    p.pair_hidden = 2;
    // Gives deterministic values scale * sin(0.7k + 0.3), each within ±scale, so every run sees
    // the same weights without a random generator.
    auto fill = [](std::size_t n, float scale) {
        std::vector<float> v(n);
        for (std::size_t k = 0; k < n; ++k) {
            v[k] = scale * std::sin(0.7f * static_cast<float>(k) + 0.3f);
        }
        return v;
    };
    // Three rows of four channels for two types: the row at index 2 is the one the "unread
    // embedding row" case can set to NaN without any check failing.
    p.type_embedding = fill(3 * 4, 0.5f);
    p.radial_freqs = {1.0f, 2.0f, 3.0f};
    p.radial_w0 = fill(3 * 4, 0.6f);
    p.radial_w1 = fill(2 * 4, 0.6f);
    p.pair_w0 = fill(8 * 4, 0.4f);
    p.pair_w1 = fill(2 * 8, 0.9f);
    p.degree_channels = {4, 3, 2};
    p.bispectrum_ranks = {2, 2};
    // The block sizes 9 and 4 are 3 * 3 and 2 * 2, the squares of the degree-1 and degree-2
    // widths, and the offsets mark where each block starts and ends.
    p.readout_alignment = fill(9 + 4, 0.2f);
    p.readout_alignment_offsets = {0, 9, 13};
    p.readout_projections = fill(6, 0.5f);  // degree 1: 3 x 2; degree 2: full rank (empty block)
    p.readout_projection_offsets = {0, 6, 6};
    // Single-zero offset lists mean zero entries, matching no triples and no modes.
    p.coupling_offsets = {0};
    p.probe_offsets = {0};
    // F is computed before the normalization vectors so that mean and stddev have exactly one
    // entry per feature; mean 0 and stddev 1 leave outputs unscaled.
    const std::int64_t F = velk4c_feature_count(p.degree_channels, p.bispectrum_ranks, 0);
    p.output_mean.assign(static_cast<std::size_t>(F), 0.0f);
    p.output_stddev.assign(static_cast<std::size_t>(F), 1.0f);
    // Type index 0 is atomic number 8 and index 1 is atomic number 1, as the type_map checks at
    // the end of the table test confirm.
    p.type_numbers = {8, 1};
    return p;
}

TEST(Velk4cTables, LayoutGramListsAndPairTables) {
    const Velk4cPayload p = small_payload();
    const std::int64_t F = check_velk4c_payload(p);
    // The total is 23; the compute test reads the last six as two norms followed by the
    // four-channel embedding.
    EXPECT_EQ(F, 4 + (6 + 3) + 0 + 4 + 2 + 4);
    const Velk4cHostTables t = build_velk4c_tables(p);
    // K = 4 + 3 * 3 + 5 * 2 = 23; U = 3 * 2 + 5 * 2 = 16; G = max(9, 10) = 10; Q = 0.
    EXPECT_EQ(t.coefficient_offsets, (std::vector<std::int64_t>{0, 4, 13, 23}));
    EXPECT_EQ(t.gram_offsets, (std::vector<std::int64_t>{0, 6, 9}));
    // These are the upper-triangle positions of row-major Gram matrices: for width 3, (0,0)=0,
    // (0,1)=1, (0,2)=2, (1,1)=4, (1,2)=5, (2,2)=8; for width 2, 0, 1 and 3.
    EXPECT_EQ(t.gram_indices, (std::vector<std::int32_t>{0, 1, 2, 4, 5, 8, 0, 1, 3}));
    // Entry 1 is off-diagonal and scaled by sqrt(2); entry 3 is the diagonal (1,1) and keeps scale
    // 1.
    EXPECT_EQ(t.gram_scales[1], 1.4142135f);
    EXPECT_EQ(t.gram_scales[3], 1.0f);
    const Velk4cCudaLayout& l = t.layout;
    EXPECT_EQ(l.stride, 0u);
    // Each later offset is built on the one before it, so resizing any earlier region shifts every
    // offset after it.
    EXPECT_EQ(l.radial_basis_offset, 8u * 23 + 16);
    EXPECT_EQ(l.radial_hidden_offset, l.radial_basis_offset + 4 * 3);
    EXPECT_EQ(l.harmonics_offset, l.radial_hidden_offset + 8 * 2 + 4 * 2 + 4 * 4 + 0);
    // The edge weights start on an 8-byte boundary, and only a lower bound is checked because
    // alignment padding may sit before them.
    EXPECT_EQ(l.edge_weights_offset % 8, 0u);
    EXPECT_GE(l.edge_weights_offset, l.harmonics_offset + 100);
    EXPECT_EQ(l.probes_offset, l.edge_weights_offset + 8 * 4 + 4 * 23 * 2);
    EXPECT_EQ(l.features_offset, l.probes_offset + 4 * 16);
    EXPECT_EQ(l.matrices_offset, l.features_offset + 4 * F + 4 * 10);
    // The per-atom size rounds up to a multiple of 8; for example, 205 becomes (205 + 7) / 8 * 8 =
    // 208.
    EXPECT_EQ(l.bytes_per_atom, (l.matrices_offset + 36 * 2 + 7) / 8 * 8);
    // Three pairs per side with two types; row and column 2 stay zero.
    ASSERT_EQ(t.pair_scales.size(), 9u * 4);
    // Indices run to ntypes + 1 = 3, and entry k = (ti * 3 + tj) * 4 + c; only pairs of real types
    // have nonzero scales, and the rest have zero scale and shift.
    for (int ti = 0; ti < 3; ++ti) {
        for (int tj = 0; tj < 3; ++tj) {
            const bool used = ti < 2 && tj < 2;
            for (int c = 0; c < 4; ++c) {
                const std::size_t k = static_cast<std::size_t>((ti * 3 + tj) * 4 + c);
                EXPECT_EQ(t.pair_scales[k] != 0.0f, used);
                if (!used) {
                    EXPECT_EQ(t.pair_shifts[k], 0.0f);
                }
            }
        }
    }
    EXPECT_TRUE(t.pair_mixing.empty());
    EXPECT_EQ(t.type_map[8], 0);
    EXPECT_EQ(t.type_map[1], 1);
    // The map is indexed by atomic number, and numbers not in type_numbers map to -1.
    EXPECT_EQ(t.type_map[6], -1);
}

class Velk4cComputeTest : public test_support::LeakCheckedTest {};

TEST_F(Velk4cComputeTest, ChecksBeforeAnyDeviceWorkAndARowWithoutPairs) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    {
        // The model and graph live in this inner block so they are destroyed before the context is
        // closed at the end.
        Velk4cModel model(*context, small_payload());
        NeighborGraph graph;
        DeviceBatch batch;
        // The model on a batch of `atoms` atoms (no batch arrays: the kernel reads only the graph).
        const auto run = [&](std::int64_t atoms, const std::vector<std::int32_t>& types) {
            batch.n_atoms = atoms;
            return compute_velk4c(model, *context, batch, graph, types);
        };
        EXPECT_EQ(message_of([&] { run(2, {0}); }), "VELK4C CUDA type_indices must have one entry per atom");
        // With two types, index 2 is already out of range, just like -1.
        EXPECT_EQ(message_of([&] { run(2, {0, 2}); }), "VELK4C CUDA type index is outside the checkpoint type map");
        EXPECT_EQ(message_of([&] { run(2, {-1, 0}); }), "VELK4C CUDA type index is outside the checkpoint type map");
        EXPECT_EQ(message_of([&] { run(-1, {}); }), "VELK4C CUDA received an invalid batch");
        // The graph offsets are not allocated yet, so one atom fails the graph check.
        EXPECT_EQ(message_of([&] { run(1, {0}); }), "VELK4C CUDA received an invalid neighbor graph");
        // Zero atoms return an empty result before the graph is examined.
        EXPECT_TRUE(run(0, {}).empty());
        model.device = 1;
        // The graph is still invalid here, yet the device message is the one reported, so the
        // device check comes before the graph check.
        EXPECT_EQ(message_of([&] { run(1, {0}); }), "VELK4C CUDA model and execution context use different devices");
        model.device = 0;

        // Two atoms, no pairs: zeros, the two norms 0.5, then the embedding.
        const std::vector<std::int64_t> offsets{0, 0, 0};
        graph.offsets.allocate(3, "test");
        ASSERT_EQ(cudaMemcpyAsync(graph.offsets.data(), offsets.data(), 24, cudaMemcpyHostToDevice, context->stream),
                  cudaSuccess);
        // Atom 0 gets type 1 and atom 1 gets type 0, which the loop mirrors when it picks the
        // embedding row.
        const std::vector<double> values = run(2, {1, 0});
        const std::int64_t F = model.feature_count;
        ASSERT_EQ(values.size(), static_cast<std::size_t>(2 * F));
        const Velk4cPayload p = small_payload();
        for (int atom = 0; atom < 2; ++atom) {
            const int type = atom == 0 ? 1 : 0;
            const double* row = values.data() + atom * F;
            for (std::int64_t k = 0; k < F - 6; ++k) {
                EXPECT_EQ(row[k], 0.0) << k;
            }
            EXPECT_EQ(row[F - 6], 0.5);
            EXPECT_EQ(row[F - 5], 0.5);
            for (int c = 0; c < 4; ++c) {
                // The float embedding value is widened to double and compared exactly, so the
                // kernel must copy it unchanged.
                EXPECT_EQ(row[F - 4 + c], static_cast<double>(p.type_embedding[static_cast<std::size_t>(type * 4 + c)]));
            }
        }
        graph.release();
    }
    context->close();
}

TEST(Velk4cTables, RefusesInvalidTypeNumbers) {
    for (const std::vector<std::int32_t>& types :
         {std::vector<std::int32_t>{8, 8}, std::vector<std::int32_t>{0, 1}, std::vector<std::int32_t>{1, 119}}) {
        EXPECT_EQ(message_of([&] { build_velk4c_type_map(types); }),
                  "VELK4C CUDA type_numbers contains an invalid or duplicate atomic number");
    }
    // An empty list still yields all 119 slots, each set to -1.
    EXPECT_EQ(build_velk4c_type_map({}), std::vector<std::int32_t>(119, -1));
}

// The payload's checks beside the model's type list and feature count: each
// case breaks one rule, or two where the earlier rule must be the one named.
TEST(Velk4cTables, PayloadChecksInOrder) {
    const Velk4cPayload good = small_payload();
    const std::int64_t F = check_velk4c_payload(good);
    // The list is present, valid and equal to the payload's own type_numbers.
    const Velk4cTypeList listed{true, true, {8, 1}};
    good.check(listed, F);
    Velk4cPayload unlisted = good;
    unlisted.type_numbers.clear();
    unlisted.check(listed, F);  // the payload's list serves the model

    // A null message means the check must throw no std::invalid_argument.
    struct Case {
        const char* name;
        std::function<void(Velk4cPayload&, Velk4cTypeList&, std::int64_t&)> breaks;
        const char* message;
    };
    const Case cases[] = {
        {"shape before the list", [](Velk4cPayload& p, Velk4cTypeList& t, std::int64_t&) {
             // Both rules are broken, and the structural message must win, so the shape is checked
             // before the type list.
             p.channels = 0;
             t.present = false;
         }, "VELK4C CUDA has an invalid structural configuration"},
        {"missing list", [](Velk4cPayload&, Velk4cTypeList& t, std::int64_t&) { t.present = false; },
         "VELK4C CUDA model payload is missing type_numbers"},
        {"invalid list", [](Velk4cPayload&, Velk4cTypeList& t, std::int64_t&) { t.valid = false; },
         "VELK4C CUDA model payload has invalid type_numbers"},
        {"list length", [](Velk4cPayload&, Velk4cTypeList& t, std::int64_t&) { t.numbers = {8, 1, 6}; },
         "VELK4C CUDA type_numbers must have ntypes entries"},
        {"lists differ", [](Velk4cPayload&, Velk4cTypeList& t, std::int64_t& f) {
             // The feature count is also wrong, so the type lists must be compared first.
             t.numbers = {1, 8};
             f += 1;
         }, "VELK4C CUDA model payload type_numbers differ from the model's type_numbers"},
        {"duplicate type of the payload's list", [](Velk4cPayload& p, Velk4cTypeList& t, std::int64_t& f) {
             // With the payload's list cleared, the model's duplicate list reaches the type-map
             // builder before the feature count is checked.
             p.type_numbers.clear();
             t.numbers = {8, 8};
             f += 1;
         }, "VELK4C CUDA type_numbers contains an invalid or duplicate atomic number"},
        {"feature count before the tables", [](Velk4cPayload& p, Velk4cTypeList&, std::int64_t& f) {
             // The NaN weight is only reported after the feature count, so the count check must
             // come first.
             p.radial_w0[0] = NAN;
             f += 1;
         }, "VELK4C CUDA model payload feature_count does not match the model output width"},
        {"non-finite weight", [](Velk4cPayload& p, Velk4cTypeList&, std::int64_t&) { p.radial_w0[0] = INFINITY; },
         "VELK4C CUDA radial_w0 holds a value that is not finite in float32"},
        {"unread embedding row", [](Velk4cPayload& p, Velk4cTypeList&, std::int64_t&) {
             // The last embedding row belongs to no type and escapes the finiteness check.
             p.type_embedding.back() = NAN;
         }, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh copies so that breaks never accumulate across cases.
        Velk4cPayload p = good;
        Velk4cTypeList types = listed;
        std::int64_t features = F;
        c.breaks(p, types, features);
        EXPECT_EQ(message_of([&] { p.check(types, features); }),
                  c.message ? c.message : "<no std::invalid_argument>")
            << c.name;
    }
}

}  // namespace
