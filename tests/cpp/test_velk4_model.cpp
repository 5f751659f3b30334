// The VELK4 device model: what it holds, that every failure of a load leaves
// nothing behind, its release, and the input checks of a compute call.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/families/velk4.h"
#include "graphs/neighbor_graph.h"
#include "models/velk4/velk4_model.h"
#include "models/velk4/velk4_pipeline.h"
#include "runtime/cuda_check.h"
#include "runtime/device_batch.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

// The reference module is imported once per process. ALL_NORMS repeats one flag set three times,
// once for each block, so that every norm is enabled.
py::dict& scope() {
    static py::dict& globals = test_support::python_tests_namespace(R"(
import ref_velk4 as ref
ALL_NORMS = ({"pre_norm_enabled": True, "post_norm_enabled": True, "ffn_norm_enabled": True},) * 3
)");
    return globals;
}

// Type numbers run from 1 to ntypes, and the payload is parsed by the same reader the backend
// uses.
Velk4Weights weights(bool all_norms, int ntypes) {
    py::list types;
    for (int t = 0; t < ntypes; ++t) {
        types.append(t + 1);
    }
    py::object make = scope()["ref"].attr("make_velk4_payload");
    const py::dict payload = all_norms ? make(2, py::tuple(types), py::arg("block_flags") = scope()["ALL_NORMS"])
                                       : make(2, py::tuple(types));
    return families::velk4::read_velk4_payload(payload);
}

class Velk4ModelTest : public test_support::LeakCheckedTest {};

TEST_F(Velk4ModelTest, HoldsEveryWeightOnceAndReleasesItAll) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    const std::size_t before = bytes();
    // Each pass loads and releases a fresh model, so the byte count has to return to the baseline
    // between the two type counts.
    for (const int ntypes : {1, 4}) {
        Velk4Model model;
        load_velk4_model(model, *context, weights(true, ntypes));
        // 5,139,639 + 80 (ntypes + 1) float weights and 381 int64 table entries
        // with all three norms of every block.
        EXPECT_EQ(bytes() - before, 4 * (5139639 + 80 * (ntypes + 1)) + 8 * 381);
        EXPECT_EQ(velk4_model_cutoff(model), 4.0);
        EXPECT_EQ(velk4_model_feature_count(model), 64);
        release_velk4_model(model);
        EXPECT_EQ(bytes(), before);
        // After release the state is empty, not just freed.
        EXPECT_FALSE(model.state);
    }
    // The default flags leave block 0's pre-norm and block 2's norms out.
    Velk4Model model;
    load_velk4_model(model, *context, weights(false, 2));
    // With two types there are 80 * 3 per-type floats, and the left-out norms account for 4 * 336
    // floats fewer than in the all-norms load.
    EXPECT_EQ(bytes() - before, 4 * (5139639 + 80 * 3 - 4 * 336) + 8 * 381);
    // An absent norm has a null device pointer rather than an empty allocation.
    EXPECT_EQ(model.state->device_blocks[0].pre_norm_scale, nullptr);
    EXPECT_NE(model.state->device_blocks[0].post_norm_scale, nullptr);
    EXPECT_EQ(model.state->device_blocks[2].ffn_norm_bias, nullptr);
}

TEST_F(Velk4ModelTest, AFailedLoadFreesWhatItAllocated) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    const Velk4Weights w = weights(true, 2);
    // The baseline is taken before any hook is reset, and every failing load must return to it.
    const long long live = static_cast<long long>(cudahost_live_allocation_count());
    cudahost_reset_hooks();
    {
        Velk4Model model;
        // A clean load with no injected failure, used only to count how many cudaMalloc calls one
        // load makes.
        load_velk4_model(model, *context, w);
    }
    // Each upload allocates and copies one array: a failure at each of them,
    // and at each device selection, however many the load makes.
    const long long uploads = cudahost_call_count("cudaMalloc");
    ASSERT_GT(uploads, 0);
    // The cudaMalloc count bounds nth for all three APIs. Each run injects a failure at one call
    // and requires CudaOutOfMemory, an empty state and no leaked allocation.
    for (const char* api : {"cudaMalloc", "cudaMemcpy", "cudaSetDevice"}) {
        for (int nth = 1; nth <= uploads; ++nth) {
            cudahost_reset_hooks();
            ASSERT_EQ(cudahost_fail_call(api, nth, 2), 0);
            Velk4Model model;
            EXPECT_THROW(load_velk4_model(model, *context, w), CudaOutOfMemory) << api << " " << nth;
            EXPECT_FALSE(model.state);
            EXPECT_EQ(static_cast<long long>(cudahost_live_allocation_count()), live) << api << " " << nth;
        }
    }
}

TEST_F(Velk4ModelTest, RefusesInconsistentWeightsBeforeAnyUpload) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    const Velk4Weights good = weights(false, 2);
    // Each broken copy of the good weights must be refused with nothing allocated and no state
    // left behind.
    const auto refused = [&](Velk4Weights w) {
        Velk4Model model;
        const std::string message = test_support::message_of([&] { load_velk4_model(model, *context, w); });
        EXPECT_FALSE(model.state);
        EXPECT_EQ(bytes(), 0u);
        return message;
    };
    Velk4Weights w = good;
    w.arrays[kGridTo].pop_back();
    EXPECT_EQ(refused(w), "VELK4 CUDA payload has unexpected size for grid_to");
    w = good;
    w.blocks[1].slots[kSo2WeightM1 + 2].clear();
    EXPECT_EQ(refused(w), "VELK4 CUDA payload has unexpected size for so2_weight_m1");
    w = good;
    // Index slots are stored from kVelk4FirstIndexSlot onward, so the slot number is offset to
    // find its vector.
    w.indices[kWignerL3Exponents - kVelk4FirstIndexSlot][5] = 7;
    EXPECT_EQ(refused(w), "VELK4 Wigner exponent is out of range");
    w = good;
    // The model is checked to hold 64 features, so any other count is refused as unsupported.
    w.feature_count = 32;
    EXPECT_EQ(refused(w), kVelk4Unsupported);
}

TEST_F(Velk4ModelTest, ComputeChecksItsInputsFirst) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    DeviceBatch batch;
    NeighborGraph graph;
    Velk4Model model;
    EXPECT_THROW(
        {
            try {
                // The message is checked and then rethrown, so EXPECT_THROW still sees a
                // runtime_error.
                compute_velk4(model, *context, batch, graph, {});
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "VELK4 CUDA model is closed");
                throw;
            }
        },
        std::runtime_error);
    load_velk4_model(model, *context, weights(false, 2));
    // One type index against a default batch fails the count check before any range check.
    EXPECT_EQ(test_support::message_of([&] { compute_velk4(model, *context, batch, graph, {0}); }),
              "VELK4 CUDA type index count does not match the batch");
    batch.n_atoms = 3;
    // With two types loaded, index 2 and index -1 both fall outside the type map.
    EXPECT_EQ(test_support::message_of([&] { compute_velk4(model, *context, batch, graph, {0, 2, 1}); }),
              "VELK4 CUDA type index is outside the checkpoint type map");
    EXPECT_EQ(test_support::message_of([&] { compute_velk4(model, *context, batch, graph, {0, -1, 1}); }),
              "VELK4 CUDA type index is outside the checkpoint type map");
    // No atoms: nothing on the device, not even the device selection.
    batch.n_atoms = 0;
    cudahost_reset_hooks();
    // An empty batch returns an empty result before any device call, as the zero call counts show.
    EXPECT_TRUE(compute_velk4(model, *context, batch, graph, {}).empty());
    EXPECT_EQ(cudahost_call_count("cudaSetDevice"), 0);
    EXPECT_EQ(cudahost_call_count("cudaMalloc"), 0);
}

}  // namespace
