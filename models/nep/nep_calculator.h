// NepCalculator: how a NEP model is obtained and handed on. It loads the
// model through the process-wide cache (models/nep/nep_model.h), keeps it
// alive while it exists, and exports the descriptor part as a plain record,
// NepDescriptorParameters, from which the device model is built. The host
// evaluation of the descriptors is a member of this class too; it lives with
// the host calculators, uses the definition of models/nep/nep_definition.h
// and is serialised by compute_mutex_.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/nep/nep_model.h"
#include "runtime/structure_batch.h"

namespace orbelix {

class ComputeControl;  // host/compute_control.h

struct NepCalculatorOptions {
    std::string model_path;
    std::string model_digest;  // cache identity; empty: the path is the key
    std::int32_t num_threads = 0;  // host evaluation; 0 means the default
};

// The descriptor part of a model, copied out of it (fields as in NepModel).
struct NepDescriptorParameters {
    std::int32_t version = 0;
    std::int32_t n_types = 0;
    std::int32_t n_max_radial = 0;
    std::int32_t n_max_angular = 0;
    std::int32_t basis_size_radial = 0;
    std::int32_t basis_size_angular = 0;
    std::int32_t l_max = 0;
    std::int32_t num_L = 0;
    std::array<bool, 6> flags{};
    std::int32_t dim = 0;
    double rc_radial_max = 0.0;
    double rc_angular_max = 0.0;
    std::vector<std::int32_t> atomic_numbers;  // per type
    std::vector<double> radial_cutoffs;        // per type pair
    std::vector<double> angular_cutoffs;       // per type pair
    std::vector<double> radial_coefficients;   // [pair][n][k]
    std::vector<double> angular_coefficients;  // [pair][n][k]
    std::vector<double> q_scalers;             // dim values
};

class NepCalculator {
public:
    // Loads the model (every loader error passes through), then refuses a
    // negative thread count with std::invalid_argument "NEP num_threads must
    // be non-negative".
    explicit NepCalculator(const NepCalculatorOptions& options);
    NepCalculator(const NepCalculator&) = delete;
    NepCalculator& operator=(const NepCalculator&) = delete;

    NepDescriptorParameters descriptor_parameters() const;

    const NepModel& model() const noexcept { return *model_; }
    std::int32_t dim() const noexcept { return model_->dim; }
    const std::vector<std::int32_t>& atomic_numbers() const noexcept { return model_->atomic_numbers; }
    double radial_cutoff() const noexcept { return model_->rc_radial_max; }
    double angular_cutoff() const noexcept { return model_->rc_angular_max; }
    std::int32_t n_max_radial() const noexcept { return model_->n_max_radial; }
    std::int32_t n_max_angular() const noexcept { return model_->n_max_angular; }
    std::int32_t l_max() const noexcept { return model_->l_max; }
    std::int32_t num_threads() const noexcept { return num_threads_; }

    // The host evaluation (host/nep_calculator.cpp): n_atoms rows of dim()
    // doubles into `out`, in double precision over the host neighbor list,
    // with progress and cancellation through the nullable `control`.
    // std::runtime_error "NEP calculator is closed" on a closed calculator;
    // a batch without atoms does nothing (no reset, no progress). Calls are
    // serialised by the calculator's mutex.
    void compute(const cuda::StructureBatchView& batch, double* out, ComputeControl* control);

    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    // Marks the calculator closed; takes no lock and keeps the model.
    void close() noexcept { closed_.store(true, std::memory_order_release); }

private:
    std::shared_ptr<const NepModel> model_;
    std::int32_t num_threads_ = 0;
    std::mutex compute_mutex_;  // serialises the host evaluation
    std::atomic<bool> closed_{false};
};

}  // namespace orbelix
