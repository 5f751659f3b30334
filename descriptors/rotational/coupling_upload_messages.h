// The upload phrases of the ten bispectrum coupling arrays, in table order.
#pragma once

namespace orbelix::cuda {

inline constexpr const char* kBispectrumPhrases[10] = {
    "could not upload CUDA bispectrum Z offsets",
    "could not upload CUDA bispectrum inner offsets",
    "could not upload CUDA bispectrum outer coefficients",
    "could not upload CUDA bispectrum first indices",
    "could not upload CUDA bispectrum second indices",
    "could not upload CUDA bispectrum CG coefficients",
    "could not upload CUDA bispectrum projection offsets",
    "could not upload CUDA bispectrum projection U indices",
    "could not upload CUDA bispectrum projection Z indices",
    "could not upload CUDA bispectrum projection scales",
};

}  // namespace orbelix::cuda
