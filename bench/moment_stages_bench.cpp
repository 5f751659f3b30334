// Stage split of the moment and cluster-expansion drivers on one periodic
// 1,000-atom cell, per engine (the MLIP-4 evaluator, the MLIP-2 engine and
// the generic moment engine of "MTP", and "ACE"): the sorted neighbour graph
// alone, the whole driver (graph, table uploads, kernel, download of the
// rows), the download alone, and the result dictionary built from the rows.
// The stream is synchronised after each stage; each figure is the least of
// the timed calls after one warm-up call (the least is the figure a busy
// machine disturbs least). On the CPU stand-in each engine is measured twice:
// wall clock with the blocks in parallel (the rate), and calling-thread CPU
// time with the blocks run serially on this thread (the work of each stage,
// the "_cpu" figures; on a GPU build they repeat the wall clock).
//
//   moment_stages_bench [repetitions] [--quick: one call each on a 216-atom cell]
//
// The result dictionary needs numpy in the embedded interpreter (give its
// site-packages in PYTHONPATH, as bench/moment_bench.py does); without it
// that stage reads nan. Output, one line per engine:
//   <engine> atoms=<N> pairs=<P> features=<F> graph=<s> graph_cpu=<s> driver=<s> driver_cpu=<s>
//            download=<s> download_cpu=<s> result=<s> result_cpu=<s>
#include <cuda_runtime.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <time.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/result_builders.h"
#include "bench/quick_flag.h"
#include "bench/stage_systems.h"
#include "descriptors/ace/ace.h"
#include "descriptors/mtp/mtp.h"
#include "graphs/graph_request.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

using namespace orbelix::cuda;
namespace py = pybind11;

using HostBatch = test_support::HostBatchArrays;
using Clock = std::chrono::steady_clock;

constexpr double kCutoff = 5.0;

// The shared 1,000-atom cell, always from the same seed.
HostBatch periodic_cell(int edge) {
    std::mt19937_64 rng(2024);
    return stage_systems::periodic_cell(rng, edge);
}

std::vector<double> random_values(std::size_t n, std::uint64_t seed, double scale) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, scale);
    std::vector<double> values(n);
    for (double& v : values) {
        v = normal(rng);
    }
    return values;
}

// The moments 1, x, y, z, xx, yy, xy, xz, yz of each radial function, its
// zz = 1 - xx - yy, and for every pair of radial functions mu <= nu the
// contractions v_mu . v_nu and T_mu : T_nu; the rank-0 moments and the
// contractions are the columns. R = 4, B = 8 Chebyshev functions.
Mlip4Params mlip4_params() {
    const int S = 2;
    const int R = 4;
    const int B = 8;
    Mlip4Params p;
    p.species = {1, 8};
    p.basis_size = B;
    p.funcs_count = R;
    p.radial_kind = kMtpRadialChebyshev;
    p.min_dist = 0.5;
    p.max_dist = kCutoff;
    p.scaling = 1.0;
    p.maxdist_sq = kCutoff * kCutoff;
    p.maxdist_sq_minus_eps = kCutoff * kCutoff - 1e-8;
    p.model_parameters = random_values(static_cast<std::size_t>(S * S * R * B), 1, 0.3);
    const int powers[9][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                              {0, 2, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    for (int mu = 0; mu < R; ++mu) {
        for (const auto& power : powers) {
            p.moments.insert(p.moments.end(), {mu, power[0], power[1], power[2]});
        }
    }
    auto slot = [](int mu, int k) { return 9 * mu + k; };
    const int moments = 9 * R;
    std::vector<std::vector<std::array<double, 3>>> terms(moments);
    p.eval_kinds.assign(moments, kMlip4Moment);
    p.eval_linear_ids.assign(3 * moments, -1);
    p.eval_linear_coefficients.assign(3 * moments, 0.0);
    std::vector<int> zz(R);
    for (int mu = 0; mu < R; ++mu) {
        zz[mu] = static_cast<int>(p.eval_kinds.size());
        p.eval_kinds.push_back(kMlip4Linear);
        p.eval_linear_ids.insert(p.eval_linear_ids.end(), {slot(mu, 0), slot(mu, 4), slot(mu, 5)});
        p.eval_linear_coefficients.insert(p.eval_linear_coefficients.end(), {1.0, -1.0, -1.0});
        terms.emplace_back();
    }
    for (int mu = 0; mu < R; ++mu) {
        p.scalar_output_ids.push_back(slot(mu, 0));
    }
    for (int mu = 0; mu < R; ++mu) {
        for (int nu = mu; nu < R; ++nu) {
            std::vector<std::array<double, 3>> dot;
            for (int a = 1; a <= 3; ++a) {
                dot.push_back({static_cast<double>(slot(mu, a)), static_cast<double>(slot(nu, a)), 1.0});
            }
            std::vector<std::array<double, 3>> tensor = {
                {double(slot(mu, 4)), double(slot(nu, 4)), 1.0}, {double(slot(mu, 5)), double(slot(nu, 5)), 1.0},
                {double(zz[mu]), double(zz[nu]), 1.0},           {double(slot(mu, 6)), double(slot(nu, 6)), 2.0},
                {double(slot(mu, 7)), double(slot(nu, 7)), 2.0}, {double(slot(mu, 8)), double(slot(nu, 8)), 2.0}};
            for (const auto& product : {dot, tensor}) {
                p.scalar_output_ids.push_back(static_cast<std::int32_t>(p.eval_kinds.size()));
                p.eval_kinds.push_back(2);
                p.eval_linear_ids.insert(p.eval_linear_ids.end(), {-1, -1, -1});
                p.eval_linear_coefficients.insert(p.eval_linear_coefficients.end(), {0.0, 0.0, 0.0});
                terms.push_back(product);
            }
        }
    }
    p.eval_product_offsets.push_back(0);
    for (const auto& group : terms) {
        for (const auto& term : group) {
            p.eval_product_left.push_back(static_cast<std::int32_t>(term[0]));
            p.eval_product_right.push_back(static_cast<std::int32_t>(term[1]));
            p.eval_product_coefficients.push_back(term[2]);
        }
        p.eval_product_offsets.push_back(static_cast<std::int64_t>(p.eval_product_left.size()));
    }
    p.feature_count = static_cast<std::int64_t>(p.scalar_output_ids.size());
    p.check(static_cast<std::int64_t>(p.species.size()));
    return p;
}

// The MLIP-2 form of the same invariants: basic moments 1, x, y, z, xx, yy,
// zz, xy, xz, yz per radial function, products into the contraction slots.
Mlip2Params mlip2_params() {
    const int S = 2;
    const int R = 4;
    const int B = 8;
    Mlip2Params p;
    p.species = {1, 8};
    p.basis_size = B;
    p.funcs_count = R;
    p.min_dist = 0.5;
    p.max_dist = kCutoff;
    p.scaling = 1.0;
    p.radial_coefficients = random_values(static_cast<std::size_t>(S * S * R * B), 2, 0.3);
    const int powers[10][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                               {0, 2, 0}, {0, 0, 2}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    for (int mu = 0; mu < R; ++mu) {
        for (const auto& power : powers) {
            p.basic.insert(p.basic.end(), {mu, power[0], power[1], power[2]});
        }
        p.mapping.push_back(10 * mu);
    }
    int next = 10 * R;
    for (int mu = 0; mu < R; ++mu) {
        for (int nu = mu; nu < R; ++nu) {
            for (int a = 1; a <= 3; ++a) {
                p.times.insert(p.times.end(), {10 * mu + a, 10 * nu + a, 1, next});
            }
            p.mapping.push_back(next++);
            for (int k = 4; k <= 9; ++k) {
                p.times.insert(p.times.end(), {10 * mu + k, 10 * nu + k, k <= 6 ? 1 : 2, next});
            }
            p.mapping.push_back(next++);
        }
    }
    p.moments_count = next;
    p.feature_count = static_cast<std::int64_t>(p.mapping.size()) + 1;
    p.check(S);
    return p;
}

// The generic engine at its defaults for two species: B = 4, R = 1, rank 2.
GenericMomentParams generic_params() {
    GenericMomentParams p;
    p.species = {1, 8};
    p.basis_size = 4;
    p.max_rank = 2;
    p.min_dist = 0.0;
    p.max_dist = kCutoff;
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 4; ++k) {
            p.channel_species.push_back(s);
            p.channel_indices.push_back(k);
        }
    }
    p.feature_count = generic_layout_count(static_cast<std::int64_t>(p.channel_species.size()), p.max_rank);
    p.check(static_cast<std::int64_t>(p.channel_species.size()));
    return p;
}

// Every (species, n <= 4, l <= 4, m) in the A-basis; features per centre
// species: a constant, A(s, n, 0, 0) and sum_m (-1)^m A(s1 n1 l m) A(s2 n2 l -m)
// for s1 <= s2, n1 <= n2 and every l.
AceParams ace_params() {
    const int S = 2;
    const int N = 4;
    const int L = 4;
    AceParams p;
    p.species = {1, 8};
    std::vector<int> flat(static_cast<std::size_t>(S * N * (L + 1) * (L + 1)), -1);
    auto key = [&](int s, int n, int l, int m) { return ((s * N + (n - 1)) * (L + 1) * (L + 1)) + l * l + l + m; };
    for (int s = 0; s < S; ++s) {
        for (int n = 1; n <= N; ++n) {
            for (int l = 0; l <= L; ++l) {
                for (int m = -l; m <= l; ++m) {
                    flat[key(s, n, l, m)] = static_cast<int>(p.base_species.size());
                    p.base_species.push_back(s);
                    p.base_radial.push_back(n);
                    p.base_angular.push_back(l);
                    p.base_magnetic.push_back(m);
                }
            }
        }
    }
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    for (int n = 0; n < N; ++n) {
        p.radial_a.push_back(u(rng));
        p.radial_b.push_back(u(rng) - 1.0);
        p.radial_c.push_back(0.5 * (u(rng) - 1.0));
    }
    p.center_feature_offsets.push_back(0);
    p.feature_term_offsets.push_back(0);
    p.term_channel_offsets.push_back(0);
    auto add_term = [&](double coefficient, std::initializer_list<int> channels) {
        p.term_coefficients.push_back(coefficient);
        p.term_channels.insert(p.term_channels.end(), channels.begin(), channels.end());
        p.term_channel_offsets.push_back(static_cast<std::int64_t>(p.term_channels.size()));
    };
    auto end_feature = [&] {
        p.feature_term_offsets.push_back(static_cast<std::int64_t>(p.term_coefficients.size()));
    };
    std::int64_t most = 0;
    for (int centre = 0; centre < S; ++centre) {
        std::int64_t count = 0;
        add_term(1.0, {});
        end_feature();
        ++count;
        for (int s = 0; s < S; ++s) {
            for (int n = 1; n <= N; ++n) {
                add_term(1.0, {flat[key(s, n, 0, 0)]});
                end_feature();
                ++count;
            }
        }
        for (int s1 = 0; s1 < S; ++s1) {
            for (int s2 = s1; s2 < S; ++s2) {
                for (int n1 = 1; n1 <= N; ++n1) {
                    for (int n2 = n1; n2 <= N; ++n2) {
                        for (int l = 0; l <= L; ++l) {
                            for (int m = -l; m <= l; ++m) {
                                add_term(m % 2 == 0 ? 1.0 : -1.0, {flat[key(s1, n1, l, m)], flat[key(s2, n2, l, -m)]});
                            }
                            end_feature();
                            ++count;
                        }
                    }
                }
            }
        }
        p.center_feature_offsets.push_back(p.center_feature_offsets.back() + count);
        most = std::max(most, count);
    }
    p.max_radial = N;
    p.max_angular = L;
    p.trans_a = 1.0;
    p.trans_p = 2.0;
    p.r0 = 2.5;
    p.rcut = kCutoff;
    p.feature_count = most;
    p.p_left = 2;
    p.t_left = std::pow((p.trans_a + p.r0) / (p.trans_a + p.rcut), p.trans_p);
    p.check(p.max_radial);
    p.check_envelope();
    return p;
}

// Wall-clock and calling-thread CPU seconds of one stage. With the CPU
// stand-in in serial mode every block runs on the calling thread, so its CPU
// time is the work a stage does, whatever else the machine runs; the wall
// clock of the ordinary (parallel) mode gives the rate.
struct Stage {
    double wall = 0.0;
    double cpu = 0.0;
};

struct Split {
    Stage graph;
    Stage driver;
    Stage download;
    Stage result;
};

class StageClock {
public:
    StageClock() : wall_(Clock::now()), cpu_(thread_cpu()) {}
    Stage elapsed() const {
        return Stage{std::chrono::duration<double>(Clock::now() - wall_).count(), thread_cpu() - cpu_};
    }

private:
    static double thread_cpu() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }

    Clock::time_point wall_;
    double cpu_;
};

Stage least(Stage a, const Stage& b) {
    a.wall = std::min(a.wall, b.wall);
    a.cpu = std::min(a.cpu, b.cpu);
    return a;
}

Split measure(const HostBatch& host, int repetitions, const char* name,
              const std::function<HostOutput(DeviceCall&)>& driver, bool with_result, std::int64_t* pairs,
              std::int64_t* features) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    NeighborGraph graph{};
    const StructureBatchView view = host.view();
    upload_batch(batch, context, view);
    context.synchronize();
    std::vector<Split> runs;
    for (int r = 0; r <= repetitions; ++r) {
        Split split;
        StageClock clock;
        build_neighbor_graph(graph, context, batch, view,
                             sorted_graph_request(kCutoff, /*self_pairs=*/false, /*wrap_positions=*/true));
        context.synchronize();
        split.graph = clock.elapsed();
        DeviceCall call{context, batch, graph, view};
        clock = StageClock();
        const HostOutput out = driver(call);
        split.driver = clock.elapsed();
        clock = StageClock();
        (void)context.download(out.values.size());
        split.download = clock.elapsed();
        split.result = Stage{std::nan(""), std::nan("")};
        if (with_result) {
            clock = StageClock();
            const py::dict result = make_result(out, name, py::dict());
            split.result = clock.elapsed();
        }
        *features = out.cols;
        if (r > 0) {  // the first round grows the buffers
            runs.push_back(split);
        }
    }
    *pairs = graph.pair_count;
    Split best = runs.front();
    for (const Split& run : runs) {
        best.graph = least(best.graph, run.graph);
        best.driver = least(best.driver, run.driver);
        best.download = least(best.download, run.download);
        best.result = least(best.result, run.result);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 3);
    py::scoped_interpreter interpreter;
    bool with_result = true;
    try {
        py::module_::import("numpy");
    } catch (const py::error_already_set&) {
        with_result = false;
    }
    const HostBatch cell = periodic_cell(quick ? stage_systems::quick_edge : 10);
    const Mlip4Params mlip4 = mlip4_params();
    const Mlip2Params mlip2 = mlip2_params();
    const GenericMomentParams generic = generic_params();
    const AceParams ace = ace_params();
    const std::pair<const char*, std::function<HostOutput(DeviceCall&)>> engines[] = {
        {"MTP-mlip4", [&](DeviceCall& call) { return compute_mtp_mlip4(call, mlip4); }},
        {"MTP-mlip2", [&](DeviceCall& call) { return compute_mtp_mlip2(call, mlip2); }},
        {"MTP-generic", [&](DeviceCall& call) { return compute_generic_moments(call, generic); }},
        {"ACE", [&](DeviceCall& call) { return compute_ace(call, ace); }},
    };
    std::printf("# periodic %lld-atom cell, cutoff %.1f, species [1, 8]; least of %d calls (s)\n",
                static_cast<long long>(cell.offsets.back()), kCutoff, repetitions);
    for (const auto& [name, driver] : engines) {
        std::int64_t pairs = 0;
        std::int64_t features = 0;
        const std::string descriptor = std::string(name).substr(0, 3);
        Split s = measure(cell, repetitions, descriptor.c_str(), driver, with_result, &pairs, &features);
#if defined(ORBELIX_DEVICE_HOST)
        // The work of each stage: every block on this thread.
        cudahost_set_serial(1);
        const Split serial = measure(cell, repetitions, descriptor.c_str(), driver, with_result, &pairs, &features);
        cudahost_set_serial(0);
        s.graph.cpu = serial.graph.cpu;
        s.driver.cpu = serial.driver.cpu;
        s.download.cpu = serial.download.cpu;
        s.result.cpu = serial.result.cpu;
#else
        s.graph.cpu = s.graph.wall;
        s.driver.cpu = s.driver.wall;
        s.download.cpu = s.download.wall;
        s.result.cpu = s.result.wall;
#endif
        std::printf("%s atoms=%lld pairs=%lld features=%lld", name, static_cast<long long>(cell.offsets.back()),
                    static_cast<long long>(pairs), static_cast<long long>(features));
        const std::pair<const char*, Stage> stages[] = {
            {"graph", s.graph}, {"driver", s.driver}, {"download", s.download}, {"result", s.result}};
        for (const auto& [stage, t] : stages) {
            std::printf(" %s=%.6f %s_cpu=%.6f", stage, t.wall, stage, t.cpu);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
