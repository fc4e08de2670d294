#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvia::bench {

// The nearest-rank percentile of `samples` (share 0.5 is the median, 0.99 the 99th
// percentile); 0 for no samples.
inline double nearestRank(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace quorvia::bench
