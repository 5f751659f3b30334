// The cutoff function kinds of the "C00PSMLFF" analytic basis, in the order
// of their configuration names ("bp", "mo", "rj", "wmc"). Apart from
// descriptors/c00ps_mlff/c00ps_radial.h so that host-only code can name them without the
// device math.
#pragma once

namespace orbelix::cuda {

enum C00psCutoffKind : int { kC00psCutoffBp = 0, kC00psCutoffMo = 1, kC00psCutoffRj = 2, kC00psCutoffWmc = 3 };

}  // namespace orbelix::cuda
