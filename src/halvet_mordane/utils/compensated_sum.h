#pragma once

// A double-precision sum with Neumaier's compensation.

#include <cmath>

namespace halvet_mordane::utils {

// Finished by adding the compensation only when it is non-zero and finite, so that an overflowing sum
// stays infinite. Stored vectors and TF-IDF vectors are compared across runs, so the exact rounding
// matters.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) {
      compensation_ += (sum_ - t) + x;
    } else {
      compensation_ += (x - t) + sum_;
    }
    sum_ = t;
  }
  double result() const {
    if (compensation_ != 0.0 && std::isfinite(compensation_)) return sum_ + compensation_;
    return sum_;
  }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

}  // namespace halvet_mordane::utils
