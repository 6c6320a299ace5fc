#include "brimvale/audio/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>

namespace brimvale::detail {
namespace {

// FFTW's planner is not thread-safe while executing a finished plan is: plans are made under
// this lock and then shared until the program ends. FFTW_ESTIMATE keeps the chosen algorithm,
// and with it every rounding, the same from run to run.
class PlanCache {
 public:
  ~PlanCache() {
    for (auto& [size, plan] : plans_) fftwf_destroy_plan(plan);
  }

  fftwf_plan plan_for(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plans_.find(n);
    if (it != plans_.end()) return it->second;
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = in && out ? fftwf_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE) : nullptr;
    fftwf_free(in);
    fftwf_free(out);
    if (plan == nullptr) throw std::bad_alloc();
    plans_.emplace(n, plan);
    return plan;
  }

 private:
  std::mutex mutex_;
  std::map<size_t, fftwf_plan> plans_;
};

fftwf_plan shared_plan(size_t n) {
  static PlanCache cache;
  return cache.plan_for(n);
}

}  // namespace

RealFft::RealFft(size_t n)
    : n_(n), input_(fftwf_alloc_real(n)), output_(fftwf_alloc_complex(n / 2 + 1)), plan_(nullptr) {
  if (input_ == nullptr || output_ == nullptr) {
    fftwf_free(input_);
    fftwf_free(output_);
    throw std::bad_alloc();
  }
  plan_ = shared_plan(n);
}

RealFft::~RealFft() {
  fftwf_free(input_);
  fftwf_free(output_);
}

void RealFft::execute() {
  // Out-of-place real-to-complex transforms leave their input untouched.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), input_, output_);
}

}  // namespace brimvale::detail
