#pragma once
// Shared single-precision real FFT plans: one per transform length, made once and reused.
#include <complex>
#include <cstddef>

namespace brimvale::detail {

// Buffers for one real transform of length n (n/2 + 1 complex outputs), aligned as the
// shared plan expects. Each thread uses its own buffers; the plan itself is shared.
class RealFft {
 public:
  explicit RealFft(size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  size_t size() const { return n_; }
  float* input() { return input_; }
  // Transforms input() into output(); input() keeps its values.
  void execute();
  const std::complex<float>* output() const { return reinterpret_cast<const std::complex<float>*>(output_); }

 private:
  size_t n_;
  float* input_;
  float (*output_)[2];
  void* plan_;
};

}  // namespace brimvale::detail
