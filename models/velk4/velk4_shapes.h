// The shapes of the VELK4 network. Only the default network exists: maximum
// degree 3, 64 channels, 16 radial functions, three interaction blocks and
// 64 outputs per atom, on a spherical grid of 152 points. Those sizes are
// compiled into every kernel; every other size of the payload, the kernels
// and the workspace is derived from them here.
#pragma once

#include <cstdint>

namespace orbelix::cuda::velk4 {

// ---------------------------------------------------------------- the network

constexpr int kMaxDegree = 3;
constexpr int kChannels = 64;
constexpr int kRadialFunctions = 16;
constexpr int kBlocks = 3;
constexpr int kOutputs = 64;
constexpr int kGridPoints = 152;

// ---------------------------------------------------------------- atom state

// Degrees 0 to 3 and their coefficients k = l^2 + l + m.
constexpr int kDegrees = kMaxDegree + 1;
constexpr int kCoefficients = kDegrees * kDegrees;
// One atom's equivariant state, [16][64].
constexpr int kStateWidth = kCoefficients * kChannels;
// A per-degree channel table ([4][64]: the norms' scales) and a per-degree
// channel map ([4][64][64]: the focus weights).
constexpr int kDegreeChannels = kDegrees * kChannels;
constexpr int kChannelMap = kChannels * kChannels;
constexpr int kDegreeChannelMaps = kDegrees * kChannelMap;

// ---------------------------------------------------------------- pair frame

// The edge frame keeps the m' = 0 components of every degree and the m' = -1
// and m' = +1 components of degrees 1 to 3: [10][64] per pair.
constexpr int kFrameRows = kDegrees + 2 * kMaxDegree;
constexpr int kFrameWidth = kFrameRows * kChannels;
// The rotation rows of a pair, [10][16], and its GIE values (the m' = 0 row
// of each degree from 1 up).
constexpr int kRotationWidth = kFrameRows * kCoefficients;
constexpr int kGieValues = kCoefficients - 1;
// The SO(2) products: the four m' = 0 rows ([256] -> [256]) and each set of
// three |m'| = 1 rows ([192] -> [384], its two matrices side by side), in
// four residual steps of which the first three are gated.
constexpr int kM0Width = kDegrees * kChannels;
constexpr int kM1Width = kMaxDegree * kChannels;
constexpr int kM1Product = 2 * kM1Width;
constexpr int kSo2Steps = 4;
constexpr int kSo2Gates = kSo2Steps - 1;
// The radial mixer's coefficients of a pair: a 4 x 4 matrix across the
// m' = 0 degrees and a 3 x 3 one across the |m'| = 1 degrees. The pair's
// radial row (its 16 radial values, zero-padded) has the same width.
constexpr int kRadialMix = kDegrees * kDegrees + kMaxDegree * kMaxDegree;
constexpr int kRadialRowWidth = kRadialMix;
static_assert(kRadialFunctions <= kRadialRowWidth, "the radial values fill the start of a radial row");

// ---------------------------------------------------------------- pair networks

// Radial network 16 -> 64 -> 256: the radial features of a pair are four
// groups of 64 channels, the pair's gate first, then the three groups the
// GIE table chooses from.
constexpr int kRadialHidden = kChannels;
constexpr int kRadialFeatureGroups = 4;
constexpr int kRadialFeatureWidth = kRadialFeatureGroups * kChannels;
constexpr int kGieRadialGroups = kRadialFeatureGroups - 1;
// Row pitch of the per-pair scratch rows (radial_hidden, edge_hidden).
constexpr int kPairPitch = kRadialFeatureWidth;
// Environment radial network 16 -> 32 -> 32, environment type embedding of
// 16, environment network (32 radial, neighbour and centre embeddings)
// 64 -> 128 -> 64.
constexpr int kEnvRadialHidden = 32;
constexpr int kEnvTypeWidth = 16;
constexpr int kEnvInput = kEnvRadialHidden + 2 * kEnvTypeWidth;
constexpr int kEnvHidden = 128;
constexpr int kEnvFeatures = kChannels;
// The environment aggregate: four weighted pair sums (plain and the three
// direction components), their products as a 64 x 8 descriptor, projected
// to the FiLM inputs (64 scale, 64 shift).
constexpr int kEnvComponents = 4;
constexpr int kEnvDescriptorColumns = 8;
constexpr int kEnvDescriptor = kEnvFeatures * kEnvDescriptorColumns;
constexpr int kFilmWidth = 2 * kChannels;
// An atom's scratch row before the blocks: the FiLM inputs, the descriptor,
// then its normaliser.
constexpr int kDescriptorOffset = kFilmWidth;
constexpr int kNormaliserOffset = kDescriptorOffset + kEnvDescriptor;
static_assert(kNormaliserOffset < kStateWidth, "the scratch row holds the environment stage");

// ---------------------------------------------------------------- grid products

// A grid operand has 48 rows per atom: three groups of its channels per
// coefficient (row 3k + g), mapped onto the 152 points and back.
constexpr int kGridGroups = 3;
constexpr int kGridRows = kCoefficients * kGridGroups;
// Message grid: each coefficient's 64 channels expanded to three groups of 64.
constexpr int kMessageGridWidth = kChannels;
constexpr int kExpandWidth = kGridGroups * kMessageGridWidth;
constexpr int kMessageGateInputs = 2 * kChannels;  // attention and focused scalars
// Feed-forward grids: each coefficient's 1152 hidden channels are a left and
// a right half of three groups of 192. The block grid's operands are the
// 192-wide halves, the head's the 384-wide rows of both halves side by side.
constexpr int kBlockGridWidth = kGridGroups * kChannels;
constexpr int kHeadGridWidth = 2 * kBlockGridWidth;
constexpr int kHiddenHalf = kGridGroups * kBlockGridWidth;
constexpr int kHiddenWidth = 2 * kHiddenHalf;
constexpr int kHiddenState = kCoefficients * kHiddenWidth;
// Both grids write 48 rows of 192 per atom, read by the residual and the
// output contraction as 16 rows (one per coefficient) of 576.
constexpr int kGridOutputWidth = kGridRows * kBlockGridWidth;
constexpr int kGridOutputRow = kGridOutputWidth / kCoefficients;
// The gate of a grid output: both 192-wide scalar rows to one logit per
// column.
constexpr int kGridGateInputs = 2 * kBlockGridWidth;

// Atoms per chunk of the message grid and of the block and head grids; the
// fixed scratch regions hold the largest chunk of either.
constexpr int kMessageChunk = 768;
constexpr int kGridChunk = 128;
constexpr std::uint64_t kGridScratchValues =
    static_cast<std::uint64_t>(kGridChunk) * kGridPoints * kHeadGridWidth >
            static_cast<std::uint64_t>(kMessageChunk) * kGridPoints * kMessageGridWidth
        ? static_cast<std::uint64_t>(kGridChunk) * kGridPoints * kHeadGridWidth
        : static_cast<std::uint64_t>(kMessageChunk) * kGridPoints * kMessageGridWidth;
constexpr std::uint64_t kGridPackValues = static_cast<std::uint64_t>(kGridChunk) * kGridRows * kHeadGridWidth;

// ---------------------------------------------------------------- Wigner tables

// D_2 as a dense tensor over the quaternion's components (25 entries x 4^4),
// D_3 as 84 monomials of total degree 6 (four exponents each).
constexpr int kQuaternionComponents = 4;
constexpr int kWignerL2Entries = 25;
constexpr int kWignerL2TensorSize =
    kWignerL2Entries * kQuaternionComponents * kQuaternionComponents * kQuaternionComponents * kQuaternionComponents;
constexpr int kWignerL3Entries = 49;
constexpr int kWignerL3Monomials = 84;
// The block-diagonal matrix 1, D_1, D_2, D_3 of one rotation.
constexpr int kLowOrderBlockValues = kCoefficients * kCoefficients;

// ---------------------------------------------------------------- launches

// Threads of a block per atom, of a block per pair, of the one-thread-per-
// pair blocks and of the elementwise kernels.
constexpr int kAtomThreads = 128;
constexpr int kPairThreads = 256;
constexpr int kPairBlock = 128;
constexpr int kElementThreads = 256;

}  // namespace orbelix::cuda::velk4
