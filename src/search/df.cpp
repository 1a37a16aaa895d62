// The linear discriminant function.
#include "search/search.h"

namespace quvel {

float df(const float* features, const float* coefficients, int count) {
  // x86-64 long double: 64-bit significand. A product of two floats is exact
  // in it; the running sum rounds at each step, from the constant term up.
  long double sum = coefficients[count];
  for (int k = 0; k < count; ++k) {
    sum += static_cast<long double>(features[k]) * static_cast<long double>(coefficients[k]);
  }
  return static_cast<float>(sum);
}

}  // namespace quvel
